// Names from outside (attachments, downloads) made into file names and shown
// names: whatever they hold, the result is one safe piece of a path. The
// same texts as they leave the device: without a login by a browser's
// reading, the second time as the first, and a mail address found only
// within the text.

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

bool isAsciiAlpha(QChar c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool isSchemeCode(QChar c)
{
    return isAsciiAlpha(c) || (c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.';
}

// Whether an authority that starts at `from` carries a login as a browser
// reads it: the text up to the last "@" before the authority ends, unless
// it is empty or a lone ":". A link in text ends at a blank.
bool authorityHasLogin(const QString &text, qsizetype from, bool special)
{
    qsizetype lastAt = -1;
    for (qsizetype i = from; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c.isSpace() || c == u'/' || c == u'?' || c == u'#' || (special && c == u'\\'))
            break;
        if (c == u'@')
            lastAt = i;
    }
    if (lastAt < 0)
        return false;
    const QStringView login = QStringView(text).mid(from, lastAt - from);
    return !login.isEmpty() && login != u":";
}

// A browser's reading of every address that may start anywhere in `text`
// (WHATWG URL parsing): after a web scheme any run of slashes and
// backslashes leads to the authority, a backslash ends it; after any other
// scheme exactly "//" does, and a backslash belongs to it.
bool browserReadsALogin(const QString &text)
{
    static const QStringList special = {QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("ws"),
                                        QStringLiteral("wss"), QStringLiteral("ftp")};
    for (qsizetype colon = 0; colon < text.size(); ++colon) {
        if (text.at(colon) != u':')
            continue;
        for (qsizetype start = colon - 1; start >= 0 && isSchemeCode(text.at(start)); --start) {
            if (!isAsciiAlpha(text.at(start)))
                continue;
            const QString scheme = text.mid(start, colon - start).toLower();
            if (special.contains(scheme)) {
                qsizetype at = colon + 1;
                while (at < text.size() && (text.at(at) == u'/' || text.at(at) == u'\\'))
                    ++at;
                if (authorityHasLogin(text, at, true))
                    return true;
            } else if (QStringView(text).mid(colon + 1, 2) == u"//" && authorityHasLogin(text, colon + 3, false)) {
                return true;
            }
        }
    }
    return false;
}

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
    // Bounded so that the reading above, which tries every start, stays quick.
    if (text.size() <= 2048 && (browserReadsALogin(withoutLogins) || browserReadsALogin(redactUrlsInText(text))))
        __builtin_trap();
    (void)redactUrlsInText(text);
    const TextSpan address = firstMailAddress(text);
    if (address.start < 0 || address.length < 0 || address.start + address.length > text.size())
        __builtin_trap();
    return 0;
}
