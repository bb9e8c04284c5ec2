/*
 * Turns Set-Cookie text into cookies and keeps them for later requests. SetCookie::parse reads one
 * line into raw attributes, and StoredWebCookie::fromCookie checks those against the request URL
 * and an allowed domain, settling domain, path and expiry. WebCookieJar::store runs that check on
 * each cookie and uses its result to replace or delete entries, and matching later picks the ones
 * that fit a URL. The current time is always passed in by the caller, so no clock is read here.
 * Hosts and domains are lower-cased before they are stored or matched, because the comparisons in
 * domainMatches are case-sensitive.
 */
#include "services/web_cookie.h"

#include <QDate>
#include <QDateTime>
#include <QTime>
#include <QTimeZone>

#include <algorithm>

namespace velmira {

namespace {

// Far enough for any real expiry, and small enough that the microsecond
// arithmetic of Instant cannot overflow.
constexpr qint64 kMaxAgeLimitSeconds = 8640000000000LL;

bool isCookieDateDelimiter(char16_t c)
{
    // The colon (0x3A) falls between two of these ranges and is no delimiter, so "07:28:00" stays
    // one token. The hyphen (0x2D) is one, so "06-Nov-94" splits into day, month and year.
    return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60)
        || (c >= 0x7B && c <= 0x7E);
}

bool isDigit(QChar c)
{
    // ASCII digits only; QChar::isDigit would also accept the digits of other scripts.
    return c >= u'0' && c <= u'9';
}

// Reads 1..maxDigits leading digits that are followed by the end of the token
// or a non-digit; none otherwise.
std::optional<int> leadingNumber(QStringView token, int minDigits, int maxDigits, qsizetype *consumed = nullptr)
{
    qsizetype n = 0;
    while (n < token.size() && isDigit(token[n]))
        ++n;
    // The whole run of digits is counted before the limit applies, so a longer run is refused
    // rather than cut: "2015" with a maximum of 2 gives none, not 20. This keeps a four-digit year
    // from being taken as the day.
    if (n < minDigits || n > maxDigits)
        return std::nullopt;
    if (consumed)
        *consumed = n;
    return token.first(n).toInt();
}

// hms-time: three 1-2 digit fields separated by ":", then nothing or a non-digit.
bool readTime(QStringView token, int &hour, int &minute, int &second)
{
    // The fields are collected here first, so the output arguments change only when the whole time
    // has been read. Ranges are not checked; "99:99:99" reads here and is refused by
    // parseCookieDate.
    int fields[3];
    qsizetype pos = 0;
    for (int i = 0; i < 3; ++i) {
        qsizetype used = 0;
        const auto value = leadingNumber(token.sliced(pos), 1, 2, &used);
        if (!value)
            return false;
        fields[i] = *value;
        pos += used;
        if (i < 2) {
            if (pos >= token.size() || token[pos] != u':')
                return false;
            ++pos;
        }
    }
    hour = fields[0];
    minute = fields[1];
    second = fields[2];
    return true;
}

std::optional<int> readMonth(QStringView token)
{
    static constexpr QStringView months[] = {u"jan", u"feb", u"mar", u"apr", u"may", u"jun",
                                             u"jul", u"aug", u"sep", u"oct", u"nov", u"dec"};
    if (token.size() < 3)
        return std::nullopt;
    for (int i = 0; i < 12; ++i) {
        // Only the first three letters count, so "October" reads as 10 just like "Oct".
        if (token.first(3).compare(months[i], Qt::CaseInsensitive) == 0)
            return i + 1;
    }
    return std::nullopt;
}

} // namespace

QString cookieSameSiteName(CookieSameSite sameSite)
{
    switch (sameSite) {
    case CookieSameSite::Lax:
        return QStringLiteral("lax");
    case CookieSameSite::Strict:
        return QStringLiteral("strict");
    case CookieSameSite::None:
        break;
    }
    return QStringLiteral("none");
}

// Splits the text into tokens and gives each one to the first still empty field that can read it,
// so the order of the parts hardly matters. In "Wed, 21 Oct 2015 07:28:00 GMT", "Wed" and "GMT"
// fit nothing and are dropped, 21 becomes the day, "Oct" the month, 2015 the year and the last
// number group the time.
std::optional<Instant> parseCookieDate(QStringView text)
{
    std::optional<int> hour, minute, second, day, month, year;
    qsizetype i = 0;
    while (i < text.size()) {
        while (i < text.size() && isCookieDateDelimiter(text[i].unicode()))
            ++i;
        const qsizetype start = i;
        while (i < text.size() && !isCookieDateDelimiter(text[i].unicode()))
            ++i;
        const QStringView token = text.sliced(start, i - start);
        if (token.isEmpty())
            continue;
        int h = 0, m = 0, s = 0;
        // The time must be tried before the day, since "07:28:00" also begins with a valid one- or
        // two-digit number. The day comes before the year for the same reason: the first two-digit
        // number is the day, the next one the year.
        if (!hour && readTime(token, h, m, s)) {
            hour = h;
            minute = m;
            second = s;
        } else if (!day && (day = leadingNumber(token, 1, 2))) {
        } else if (!month && (month = readMonth(token))) {
        } else if (!year && (year = leadingNumber(token, 2, 4))) {
        }
    }
    if (!hour || !day || !month || !year)
        return std::nullopt;
    int y = *year;
    // Two-digit years are widened around 70: 94 becomes 1994 and 15 becomes 2015. A value such as
    // 100 is left alone and fails the 1601 limit below.
    if (y >= 70 && y <= 99)
        y += 1900;
    else if (y >= 0 && y <= 69)
        y += 2000;
    if (*day < 1 || *day > 31 || y < 1601 || *hour > 23 || *minute > 59 || *second > 59)
        return std::nullopt;
    const QDate date(y, *month, *day);
    if (!date.isValid())
        return std::nullopt; // 31 April and the like
    const QDateTime moment(date, QTime(*hour, *minute, *second), QTimeZone::utc());
    return Instant::fromSeconds(moment.toSecsSinceEpoch());
}

std::optional<SetCookie> SetCookie::parse(QStringView line)
{
    const qsizetype semicolon = line.indexOf(u';');
    const QStringView pair = semicolon < 0 ? line : line.first(semicolon);
    // Only the first "=" separates name and value, so "a=b=c" gives the name "a" and the value
    // "b=c".
    const qsizetype equals = pair.indexOf(u'=');
    if (equals < 0)
        return std::nullopt;
    SetCookie cookie;
    cookie.name = pair.first(equals).trimmed().toString();
    cookie.value = pair.sliced(equals + 1).trimmed().toString();
    if (cookie.name.isEmpty())
        return std::nullopt;
    if (semicolon < 0)
        return cookie;

    for (QStringView attribute : line.sliced(semicolon + 1).split(u';')) {
        const qsizetype eq = attribute.indexOf(u'=');
        const QStringView name = (eq < 0 ? attribute : attribute.first(eq)).trimmed();
        // An attribute without "=" gets an empty value. For Domain and Path this still sets the
        // field, and fromCookie treats an empty one like an absent one.
        const QStringView value = eq < 0 ? QStringView() : attribute.sliced(eq + 1).trimmed();
        if (name.compare(u"expires", Qt::CaseInsensitive) == 0) {
            if (const auto date = parseCookieDate(value))
                cookie.expires = date;
        } else if (name.compare(u"max-age", Qt::CaseInsensitive) == 0) {
            // A leading "+" is refused, as is a lone "-" by the next check; in both cases an
            // earlier Max-Age stays in force.
            if (value.isEmpty() || !(isDigit(value[0]) || value[0] == u'-'))
                continue;
            const QStringView digits = value[0] == u'-' ? value.sliced(1) : value;
            if (digits.isEmpty() || !std::all_of(digits.begin(), digits.end(), isDigit))
                continue;
            bool ok = false;
            qint64 seconds = digits.toLongLong(&ok);
            if (!ok || seconds > kMaxAgeLimitSeconds)
                seconds = kMaxAgeLimitSeconds; // only too many digits fail here
            cookie.maxAgeSeconds = value[0] == u'-' ? -seconds : seconds;
        } else if (name.compare(u"domain", Qt::CaseInsensitive) == 0) {
            cookie.domain = value.toString();
        } else if (name.compare(u"path", Qt::CaseInsensitive) == 0) {
            cookie.path = value.toString();
        } else if (name.compare(u"secure", Qt::CaseInsensitive) == 0) {
            cookie.secure = true;
        } else if (name.compare(u"httponly", Qt::CaseInsensitive) == 0) {
            cookie.httpOnly = true;
        } else if (name.compare(u"samesite", Qt::CaseInsensitive) == 0) {
            if (value.compare(u"lax", Qt::CaseInsensitive) == 0)
                cookie.sameSite = CookieSameSite::Lax;
            else if (value.compare(u"strict", Qt::CaseInsensitive) == 0)
                cookie.sameSite = CookieSameSite::Strict;
            else if (value.compare(u"none", Qt::CaseInsensitive) == 0)
                cookie.sameSite = CookieSameSite::None;
        }
    }
    return cookie;
}

QList<SetCookie> SetCookie::parseLines(const QList<QByteArray> &lines)
{
    QList<SetCookie> cookies;
    for (const QByteArray &line : lines) {
        // Qt folds repeated headers with "\n"; a stray "\r" is no content.
        for (const QByteArray &piece : line.split('\n')) {
            // The temporary string lives until parse returns, which is long enough because
            // SetCookie holds its own copies of the text.
            if (auto cookie = parse(QString::fromUtf8(piece).remove(u'\r')))
                cookies.append(std::move(*cookie));
        }
    }
    return cookies;
}

QList<SetCookie> SetCookie::parseHeader(const QByteArray &folded)
{
    return parseLines({folded});
}

namespace cookie_rules {

bool domainMatches(QStringView host, QStringView domain)
{
    if (host == domain)
        return true;
    // The character just before the suffix must be a dot. With the domain "example.edu", the host
    // "mail.example.edu" has one at index 16 - 11 - 1 = 4, while "badexample.edu" has "d" at index
    // 2 and does not match.
    return host.size() > domain.size() && host.endsWith(domain) && host[host.size() - domain.size() - 1] == u'.';
}

bool pathMatches(QStringView requestPath, QStringView cookiePath)
{
    const QStringView path = requestPath.isEmpty() ? QStringView(u"/") : requestPath;
    if (path == cookiePath)
        return true;
    if (!path.startsWith(cookiePath))
        return false;
    // Stops a match in the middle of a segment: the cookie path "/app" covers "/app/x" but not
    // "/apple".
    return cookiePath.endsWith(u'/') || (path.size() > cookiePath.size() && path[cookiePath.size()] == u'/');
}

QString defaultPath(const QUrl &url)
{
    const QString path = url.path(QUrl::FullyEncoded);
    if (!path.startsWith(u'/') || path == u"/")
        return QStringLiteral("/");
    const qsizetype last = path.lastIndexOf(u'/');
    if (last <= 0)
        return QStringLiteral("/");
    // For example "/mail/inbox" gives "/mail", and "/mail/" gives "/mail" too.
    return path.first(last);
}

int effectivePort(const QUrl &url)
{
    const int port = url.port(-1);
    if (port >= 0)
        return port;
    const QString scheme = url.scheme().toLower();
    if (scheme == u"http")
        return 80;
    if (scheme == u"https")
        return 443;
    return -1;
}

bool hasSameOrigin(const QUrl &a, const QUrl &b)
{
    // Through effectivePort, an https URL with an explicit port 443 has the same origin as one
    // without a port.
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
        && a.host(QUrl::FullyEncoded).compare(b.host(QUrl::FullyEncoded), Qt::CaseInsensitive) == 0
        && effectivePort(a) == effectivePort(b);
}

} // namespace cookie_rules

std::optional<StoredWebCookie> StoredWebCookie::fromCookie(const SetCookie &cookie, const QUrl &requestUrl,
                                                           Instant now, QStringView allowedDomain)
{
    using namespace cookie_rules;
    const QString host = requestUrl.host(QUrl::FullyEncoded).trimmed().toLower();
    if (host.isEmpty())
        return std::nullopt;
    const QString allowed = allowedDomain.trimmed().toString().toLower();

    QString domain = cookie.domain.value_or(QString()).trimmed().toLower();
    qsizetype dots = 0;
    // Leading dots carry no meaning here, so ".example.edu" equals "example.edu". A Domain that is
    // empty or only dots leaves nothing and makes the cookie host-only.
    while (dots < domain.size() && domain[dots] == u'.')
        ++dots;
    domain.remove(0, dots);
    const bool hostOnly = domain.isEmpty();
    if (hostOnly)
        domain = host;
    if (domain.endsWith(u'.'))
        return std::nullopt;
    if (!hostOnly) {
        if (!domainMatches(host, domain))
            return std::nullopt;
        // A domain wider than the host needs both host and domain inside the allowed one. With
        // "example.edu" allowed, the host "a.b.example.edu" may set "b.example.edu" or
        // "example.edu", but not "edu".
        if (domain != host
            && (allowed.isEmpty() || !domainMatches(host, allowed) || !domainMatches(domain, allowed)))
            return std::nullopt;
    }

    StoredWebCookie stored;
    stored.name = cookie.name;
    stored.value = cookie.value;
    stored.domain = domain;
    const QString path = cookie.path.value_or(QString()).trimmed();
    stored.path = path.startsWith(u'/') ? path : defaultPath(requestUrl);
    stored.hostOnly = hostOnly;
    stored.secure = cookie.secure;
    stored.httpOnly = cookie.httpOnly;
    stored.sameSite = cookie.sameSite;
    // The clamp is repeated because a SetCookie can be filled in without parse. A Max-Age of 0
    // gives an expiry equal to now, which isExpired already counts as expired.
    if (cookie.maxAgeSeconds)
        stored.expiresAt = now.plusSeconds(std::clamp(*cookie.maxAgeSeconds, -kMaxAgeLimitSeconds, kMaxAgeLimitSeconds));
    else
        stored.expiresAt = cookie.expires;
    return stored;
}

bool StoredWebCookie::isExpired(Instant now) const
{
    return expiresAt && *expiresAt <= now;
}

bool StoredWebCookie::matchesHost(const QUrl &url) const
{
    if (secure && url.scheme().compare(u"https", Qt::CaseInsensitive) != 0)
        return false;
    const QString host = url.host(QUrl::FullyEncoded).toLower();
    // The host is lower-cased above because the stored domain is.
    return hostOnly ? host == domain : cookie_rules::domainMatches(host, domain);
}

bool StoredWebCookie::matches(const QUrl &url, Instant now) const
{
    return !isExpired(now) && matchesHost(url) && cookie_rules::pathMatches(url.path(QUrl::FullyEncoded), path);
}

bool StoredWebCookie::hasSameIdentity(const StoredWebCookie &other) const
{
    return name == other.name && domain == other.domain && path == other.path;
}

QList<StoredWebCookie> mostSpecificPerNameAndPath(const QList<StoredWebCookie> &cookies, QStringView host)
{
    // Both ranks lie far above the length of any real host name, so the domain length, used as the
    // rank of wider cookies, cannot reach them. For the host "mail.example.edu", a cookie for
    // "example.edu" ranks 11. The host must be given in lower case to equal a stored domain.
    constexpr qsizetype kHostOnlyRank = qsizetype(1) << 30;
    constexpr qsizetype kExactDomainRank = qsizetype(1) << 29;
    QList<StoredWebCookie> kept;
    // Runs parallel to kept: ranks[i] belongs to kept[i], so both must change together.
    QList<qsizetype> ranks;
    for (const StoredWebCookie &cookie : cookies) {
        const qsizetype rank = cookie.domain == host ? (cookie.hostOnly ? kHostOnlyRank : kExactDomainRank)
                                                     : cookie.domain.size();
        const auto same = std::find_if(kept.begin(), kept.end(), [&](const StoredWebCookie &k) {
            return k.name == cookie.name && k.path == cookie.path;
        });
        if (same == kept.end()) {
            kept.append(cookie);
            ranks.append(rank);
        } else if (const qsizetype index = same - kept.begin(); rank > ranks[index]) {
            // Overwriting in place keeps the position where the name and path first appeared.
            kept[index] = cookie;
            ranks[index] = rank;
        }
    }
    return kept;
}

void WebCookieJar::store(const QList<SetCookie> &cookies, const QUrl &requestUrl, Instant now,
                         QStringView allowedDomain)
{
    for (const SetCookie &cookie : cookies) {
        auto stored = StoredWebCookie::fromCookie(cookie, requestUrl, now, allowedDomain);
        if (!stored)
            continue;
        // The old cookie goes before the expiry check, so an expired replacement still deletes it.
        // A cookie that fromCookie refused never gets here and leaves the stored one untouched.
        m_cookies.removeIf([&](const StoredWebCookie &old) { return old.hasSameIdentity(*stored); });
        if (!stored->isExpired(now))
            m_cookies.append(std::move(*stored));
    }
}

QList<StoredWebCookie> WebCookieJar::matching(const QUrl &url, Instant now) const
{
    QList<StoredWebCookie> out;
    for (const StoredWebCookie &cookie : m_cookies) {
        if (cookie.matches(url, now))
            out.append(cookie);
    }
    return out;
}

void WebCookieJar::removeExpired(Instant now)
{
    m_cookies.removeIf([&](const StoredWebCookie &cookie) { return cookie.isExpired(now); });
}

void WebCookieJar::removeDomain(QStringView domain)
{
    // An exact, case-sensitive comparison, so the domain must be given as it is stored: lower
    // case, without a leading dot.
    m_cookies.removeIf([&](const StoredWebCookie &cookie) { return cookie.domain == domain; });
}

void WebCookieJar::replace(StoredWebCookie cookie)
{
    // The parameter is a copy, so a caller may pass an element of this jar although the original
    // is removed here. Unlike store, this checks neither domain nor expiry.
    m_cookies.removeIf([&](const StoredWebCookie &old) { return old.hasSameIdentity(cookie); });
    m_cookies.append(std::move(cookie));
}

QString WebCookieJar::cookieHeader(const QList<StoredWebCookie> &cookies)
{
    QString header;
    for (const StoredWebCookie &cookie : cookies) {
        // Each pair adds at least "=", so an empty header means that no pair has been written yet.
        // The list is used as given, without filtering or sorting.
        if (!header.isEmpty())
            header += QStringLiteral("; ");
        header += cookie.name + u'=' + cookie.value;
    }
    return header;
}

} // namespace velmira
