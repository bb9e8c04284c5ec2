// Archives from mail and the course site: the bounded ZIP reader, the PPTX
// reader and the office text extraction of the mail radar.

#include "core/bounded_zip_reader.h"
#include "radar/services/mail_radar_attachment_processor.h"
#include "study/services/pptx_study_document.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

using namespace velmira;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        BoundedZipReader zip(bytes);
        for (qsizetype i = 0; i < zip.entries().size(); ++i) {
            try {
                const QByteArray entry = zip.read(i, 8 * 1024 * 1024, QStringLiteral("too large"));
                if (entry.size() > zip.entries().at(i).declaredSize)
                    __builtin_trap();
            } catch (const std::runtime_error &) {
            }
        }
        if (zip.inflatedSoFar() > 8 * 1024 * 1024)
            __builtin_trap();
    } catch (const std::runtime_error &) {
    }
    try {
        (void)PptxStudyDocument::parse(bytes);
    } catch (const std::runtime_error &) {
    }
    for (const char *extension : {"docx", "pptx", "xlsx", "txt", "csv"}) {
        try {
            (void)MailRadarAttachmentProcessor::extract(QStringLiteral("a.") + QLatin1String(extension),
                                                        QLatin1String(extension), bytes);
        } catch (const std::runtime_error &) {
        }
    }
    return 0;
}
