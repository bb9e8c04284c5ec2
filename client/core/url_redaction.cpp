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

QString withoutUrlLogins(const QString &text)
{
    // The schemes a browser reads an authority after with any number of
    // slashes or backslashes, even none; every other scheme has one only
    // after "//". A login runs to the last "@" before the authority ends.
    static const QRegularExpression login = ecmaRegex(
        uR"(((?:https?|ftp|wss?):[/\\]*|[A-Za-z][A-Za-z0-9+.\-]*:[/\\]{2})[^\s<>"'/\\?#]*@)",
        QRegularExpression::CaseInsensitiveOption);
    if (!text.contains(u'@'))
        return text;
    QString out;
    qsizetype last = 0;
    for (QRegularExpressionMatchIterator it = login.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        out += QStringView(text).mid(last, match.capturedStart() - last);
        out += match.capturedView(1);
        last = match.capturedEnd();
    }
    if (last == 0)
        return text;
    out += QStringView(text).mid(last);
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
    return out + text.mid(last);
}

} // namespace velmira
