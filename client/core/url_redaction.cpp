#include "core/url_redaction.h"

#include "core/ecma_regex.h"

#include <QList>
#include <QPair>
#include <QRegularExpression>
#include <QStringList>
#include <QUrlQuery>

#include <algorithm>

namespace velmira {

const QRegularExpression &webAddressPattern()
{
    static const QRegularExpression pattern = ecmaRegex(u"https?://[^\\s<>\"']+", QRegularExpression::CaseInsensitiveOption);
    return pattern;
}

namespace {

QString cut(const QString &text, qsizetype n)
{
    return text.size() > n ? text.left(n) : text;
}

QString formEncoded(const QString &text)
{
    QByteArray out;
    for (const char c : text.toUtf8()) {
        const uchar u = uchar(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '.'
            || u == '_' || u == '~') {
            out += c;
        } else if (u == ' ') {
            out += '+';
        } else {
            out += '%' + QByteArray::number(u, 16).toUpper().rightJustified(2, '0');
        }
    }
    return QString::fromLatin1(out);
}

bool isSecretName(const QString &name)
{
    static const QStringList words = {"token", "key", "auth", "signature", "sig", "code", "session", "ticket", "password"};
    const QString lower = name.toLower();
    return std::any_of(words.cbegin(), words.cend(), [&](const QString &w) { return lower.contains(w); });
}

} // namespace

QString redactedUrl(const QUrl &source)
{
    QUrl url = source;
    // A login written into a link never leaves the device.
    url.setUserInfo(QString());
    url.setFragment(QString());
    QString query;
    const QUrlQuery parsed(url);
    const QList<QPair<QString, QString>> items = parsed.queryItems(QUrl::FullyDecoded);
    if (!items.isEmpty()) {
        QList<QPair<QString, QString>> kept;
        for (const QPair<QString, QString> &pair : items) {
            auto existing = std::find_if(kept.begin(), kept.end(), [&](const auto &p) { return p.first == pair.first; });
            if (existing != kept.end())
                existing->second = pair.second;
            else
                kept.append(pair);
        }
        QStringList parts;
        for (const QPair<QString, QString> &pair : kept) {
            const QString shown = isSecretName(pair.first) ? QStringLiteral("[REDACTED]") : cut(pair.second, 120);
            parts.append(formEncoded(pair.first) + u'=' + formEncoded(shown));
        }
        query = parts.join(u'&');
        url.setQuery(QString());
    }
    QString text = url.adjusted(QUrl::RemoveFragment | QUrl::RemoveQuery).toString(QUrl::FullyEncoded);
    if (!items.isEmpty())
        text += u'?' + query;
    else if (source.hasQuery())
        text += u'?' + source.query(QUrl::FullyEncoded);
    return text + u'#';
}

namespace {

bool isSchemeChar(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '+' || u == '.'
        || u == '-';
}

bool isSchemeStart(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z');
}

bool isSlash(QChar c)
{
    return c == u'/' || c == u'\\';
}

// Where an authority ends however a browser reads it: a slash, "?" or "#",
// and, as text ends a link, a blank. A backslash ends one only under the web
// schemes, so it is not taken as an end here; quotes and angle brackets end
// none (a browser escapes them inside a login).
bool endsAuthority(QChar c)
{
    return c.isSpace() || c == u'/' || c == u'?' || c == u'#';
}

// The schemes a browser reads an authority after with any number of slashes
// or backslashes, even none.
bool endsWithSpecialScheme(QStringView run)
{
    for (const QStringView name : {u"https", u"http", u"wss", u"ws", u"ftp"}) {
        if (run.endsWith(name, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

} // namespace

QString withoutUrlLogins(const QString &text)
{
    // One walk along the text. At each "scheme:" (a special scheme with any
    // slashes, another with two or more) the authority that follows loses
    // everything up to its last "@". Slashes that then follow join the
    // scheme's own, so the next authority is looked at too: what is left
    // holds no login for a second walk to find.
    if (!text.contains(u'@'))
        return text;
    const qsizetype n = text.size();
    QString out;
    qsizetype copied = 0;
    // The authority last measured: its start, end and last "@" (or -1); any
    // start inside it shares its end.
    qsizetype chunkStart = -1;
    qsizetype chunkEnd = -1;
    qsizetype chunkLastAt = -1;
    const auto measure = [&](qsizetype from) {
        if (!(from >= chunkStart && from < chunkEnd)) {
            chunkStart = from;
            chunkEnd = from;
            chunkLastAt = -1;
            while (chunkEnd < n && !endsAuthority(text.at(chunkEnd))) {
                if (text.at(chunkEnd) == u'@')
                    chunkLastAt = chunkEnd;
                ++chunkEnd;
            }
        }
        return chunkLastAt >= from ? chunkLastAt : -1;
    };
    qsizetype runStart = 0; // where the run of scheme characters before the current one began
    for (qsizetype c = 0; c < n; ++c) {
        const QChar ch = text.at(c);
        if (ch != u':') {
            if (!isSchemeChar(ch))
                runStart = c + 1;
            continue;
        }
        qsizetype s = runStart;
        while (s < c && !isSchemeStart(text.at(s)))
            ++s;
        const qsizetype colon = c;
        runStart = c + 1;
        if (s == colon)
            continue;
        const bool special = endsWithSpecialScheme(QStringView(text).mid(s, colon - s));
        qsizetype at = colon + 1;
        qsizetype slashes = 0;
        while (at < n && isSlash(text.at(at))) {
            ++at;
            ++slashes;
        }
        if (!special && slashes < 2)
            continue;
        qsizetype resumeAfter = -1;
        for (;;) {
            const qsizetype lastAt = measure(at);
            if (lastAt < 0)
                break;
            out += QStringView(text).mid(copied, at - copied);
            copied = lastAt + 1;
            resumeAfter = lastAt;
            qsizetype next = lastAt + 1;
            while (next < n && isSlash(text.at(next)))
                ++next;
            if (next == lastAt + 1)
                break;
            at = next;
        }
        if (resumeAfter >= 0) {
            c = resumeAfter;
            runStart = c + 1;
        }
    }
    if (copied == 0)
        return text;
    out += QStringView(text).mid(copied);
    return out;
}

TextSpan firstMailAddress(QStringView text)
{
    static const QRegularExpression address = ecmaRegex(u"[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+");
    // What comes before an address inside the same word: a scheme, a login,
    // a path or a query makes it part of a URL.
    static const QString urlMarks = QStringLiteral(":/\\?#=&@");
    static const QString wordEnds = QStringLiteral("<>\"'(),;");
    // One walk along the text: whether the word read so far holds a mark.
    qsizetype read = 0;
    bool marked = false;
    for (QRegularExpressionMatchIterator it = address.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        for (; read < match.capturedStart(); ++read) {
            const QChar c = text.at(read);
            if (c.isSpace() || wordEnds.contains(c))
                marked = false;
            else if (urlMarks.contains(c))
                marked = true;
        }
        const qsizetype end = match.capturedEnd();
        const bool continuesAsUrl = end < text.size() && QStringView(u":/\\").contains(text.at(end));
        if (!marked && !continuesAsUrl)
            return {match.capturedStart(), match.capturedLength()};
    }
    return {};
}

bool looksLikeLink(QStringView text)
{
    return text.contains(u'/') || text.contains(u'\\') || text.contains(u':');
}

QString redactUrlsInText(const QString &source)
{
    const QString text = withoutUrlLogins(source);
    QString out;
    qsizetype last = 0;
    QRegularExpressionMatchIterator it = webAddressPattern().globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        out += text.mid(last, match.capturedStart() - last);
        const QUrl url(match.captured(), QUrl::StrictMode);
        out += url.isValid() ? redactedUrl(url) : QStringLiteral("[REDACTED URL]");
        last = match.capturedEnd();
    }
    // The URL parser writes some addresses that held no login by a
    // browser's reading in a form that does ("https://://eve:pw@host" comes
    // back as "https:////eve:pw@host"): what it wrote is read once more.
    return withoutUrlLogins(out + text.mid(last));
}

} // namespace velmira
