// Response headers as servers send them: the head read line by line (folded
// lines, repeated fields, malformed names), Set-Cookie lines with their
// dates, Content-Disposition with the name a download is saved under, and the
// transfer and content codings a body says it is in.

#include "core/http_content_decoding.h"
#include "core/http_response_head.h"
#include "services/native_file_names.h"
#include "services/web_cookie.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <cstddef>
#include <cstdint>

using namespace velmira;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));

    HttpHeadReader reader;
    reader.read("HTTP/1.1 200 OK\r\n");
    qsizetype start = 0;
    while (start < bytes.size()) {
        qsizetype end = bytes.indexOf('\n', start);
        end = end < 0 ? bytes.size() : end + 1;
        const HttpHeadReader::Step step = reader.read(QByteArrayView(bytes).sliced(start, end - start));
        start = end;
        if (step == HttpHeadReader::Step::Refused && reader.refusal().isEmpty())
            __builtin_trap();
        if (step != HttpHeadReader::Step::More)
            break;
    }
    qsizetype held = 0;
    for (const auto &[name, value] : reader.head().headers)
        held += name.size() + value.size();
    // Joining and unfolding never hold more than the head's bytes and a
    // separator for each line.
    if (held > 3 * bytes.size() + 64)
        __builtin_trap();
    for (const SetCookie &cookie : SetCookie::parseHeader(bytes)) {
        if (cookie.name.isEmpty())
            __builtin_trap();
    }
    const QString text = QString::fromUtf8(bytes);
    (void)parseCookieDate(text);

    if (const std::optional<QByteArray> refused = undecodedTransferCoding(bytes); refused && refused->size() > 64)
        __builtin_trap();
    try {
        (void)HttpContentDecoder::forEncoding(bytes);
    } catch (const HttpDecodingError &) {
    }

    const QString disposition = contentDispositionFileName(QByteArrayView(bytes));
    const QString name = downloadFileNameFor(disposition, text.left(40), QUrl(text), QStringLiteral("download"));
    (void)safeAttachmentFileName(name);
    return 0;
}
