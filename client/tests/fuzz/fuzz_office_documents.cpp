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

// Runs one input through three independent readers: as a ZIP whose entries are inflated one by
// one, as a slide deck, and as an attachment under five extensions. A std::runtime_error counts as
// a refusal and the next stage still runs. A broken bound traps, which no catch here can swallow,
// and any other exception type escapes and ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        BoundedZipReader zip(bytes);
        for (qsizetype i = 0; i < zip.entries().size(); ++i) {
            // Caught per entry, so one refused entry does not keep the later ones from being read.
            try {
                const QByteArray entry = zip.read(i, 8 * 1024 * 1024, QStringLiteral("too large"));
                if (entry.size() > zip.entries().at(i).declaredSize)
                    __builtin_trap();
            } catch (const std::runtime_error &) {
            }
        }
        // The limit given to each read must also hold for their sum: two entries inflated to 5 MiB
        // each would make 10 MiB and trap.
        if (zip.inflatedSoFar() > 8 * 1024 * 1024)
            __builtin_trap();
    } catch (const std::runtime_error &) {
    }
    try {
        // What a slide keeps is bounded, and every box lands on it.
        const PptxStudyDocument document = PptxStudyDocument::parse(bytes);
        if (document.pages.size() > 1000)
            __builtin_trap();
        for (const PptxStudyPage &page : document.pages) {
            if (page.elements.size() > 1000)
                __builtin_trap();
            for (const PptxStudyElement &e : page.elements) {
                // Written as a negated conjunction so that a NaN coordinate, which fails every
                // comparison, traps too.
                if (!(e.rect.left >= 0 && e.rect.left <= 1 && e.rect.top >= 0 && e.rect.top <= 1 &&
                      e.rect.width() >= 0.0099 && e.rect.width() <= 1.0001 && e.rect.height() >= 0.0099 &&
                      e.rect.height() <= 1.0001))
                    __builtin_trap();
            }
        }
    } catch (const std::runtime_error &) {
    }
    // The extension is forced on the same bytes, so content and claimed type often disagree.
    for (const char *extension : {"docx", "pptx", "xlsx", "txt", "csv"}) {
        try {
            const MailRadarExtraction extraction = MailRadarAttachmentProcessor::extract(
                QStringLiteral("a.") + QLatin1String(extension), QLatin1String(extension), bytes);
            if (extraction.text.size() > 120000)
                __builtin_trap();
        } catch (const std::runtime_error &) {
        }
    }
    return 0;
}
