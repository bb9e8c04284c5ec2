// Names from outside (attachments, downloads) made into file names and shown
// names: whatever they hold, the result is one safe piece of a path. The
// same texts as they leave the device: without logins, the second time as
// the first, and a mail address found only within the text.

#include "core/url_redaction.h"
#include "mail/models/mail_view_rules.h"
#include "services/native_file_names.h"

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <cstddef>
#include <cstdint>

using namespace velmira;

namespace {

void requireSafe(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        __builtin_trap();
    for (const QChar c : name) {
        if (c == u'/' || c == u'\\' || c == u':' || c.unicode() < 0x20)
            __builtin_trap();
    }
    if (name.endsWith(u'.') || name.endsWith(u' '))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    requireSafe(safeAttachmentFileName(text));
    const QString cache = mailAttachmentCacheFileName(QStringLiteral("alice@zuvi.edu.cn"), QStringLiteral("INBOX"), 7,
                                                      text, 42, text, text.left(8));
    requireSafe(cache);
    if (cache.toUtf8().size() > 240)
        __builtin_trap();
    const qsizetype budget = qsizetype(size % 97);
    if (truncateUtf8(text, budget).toUtf8().size() > budget)
        __builtin_trap();
    (void)truncateFileNameToUtf8Bytes(text, budget);
    (void)decodeWellFormedPercentEscapes(text);
    (void)downloadedFileDisplayName(QVariant(text), QStringLiteral("file"));
    (void)mailview::shownText(text);
    (void)mailview::isExecutableAttachment(text);
    (void)mailview::shownRecipients(text, 3);
    const QString withoutLogins = withoutUrlLogins(text);
    if (withoutUrlLogins(withoutLogins) != withoutLogins)
        __builtin_trap();
    (void)redactUrlsInText(text);
    const TextSpan address = firstMailAddress(text);
    if (address.start < 0 || address.length < 0 || address.start + address.length > text.size())
        __builtin_trap();
    return 0;
}
