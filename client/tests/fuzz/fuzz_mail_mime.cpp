// A mail as a sender writes it: the MIME tree, every part's headers, names
// and decoded content, and the header decoders on their own.

#include "mail/services/mail_mime.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QList>

#include <cstddef>
#include <cstdint>

using namespace velmira::mail;

// The MIME library is loaded from the program's own folder, which the
// application object knows.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static QCoreApplication application(*argc, *argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray raw(reinterpret_cast<const char *>(data), qsizetype(size));
    const MimePart root = parseMime(raw);
    QList<const MimePart *> parts;
    appendFlattened(root, parts);
    if (parts.isEmpty() || parts.first() != &root)
        __builtin_trap();
    for (const MimePart *part : parts) {
        (void)part->mediaType();
        (void)part->charset();
        (void)part->fileName();
        (void)part->header("Content-Disposition");
        (void)part->decodedText();
    }
    const MimePart *plain = firstBodyOfType(root, QStringLiteral("text/plain"));
    (void)firstBodyOfType(root, QStringLiteral("text/html"));
    // The shown body starts with the first body part, whatever follows it.
    const QList<const MimePart *> shown = bodyPartsOfType(root, QStringLiteral("text/plain"));
    if (shown.isEmpty() != (plain == nullptr) || (plain && shown.first() != plain))
        __builtin_trap();
    (void)bodyPartsOfType(root, QStringLiteral("text/html"));
    for (const char *field : {"From", "To", "Cc"}) {
        if (const auto value = root.rawHeader(field))
            (void)parseAddressList(*value);
    }

    // The same bytes as one header value of each kind.
    (void)decodeHeaderText(raw);
    (void)parseStructuredHeader(raw);
    (void)parseDateHeader(raw);
    (void)decodeTransferEncoding(raw, QStringLiteral("base64"));
    (void)decodeTransferEncoding(raw, QStringLiteral("quoted-printable"));
    (void)decodeCharset(raw, QString::fromLatin1(raw.left(16)));
    (void)addressesIn(QString::fromUtf8(raw));
    (void)parseAddressList(raw);
    return 0;
}
