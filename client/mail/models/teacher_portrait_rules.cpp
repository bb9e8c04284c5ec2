/*
 * Filters the senders and addresses behind portrait lookups, names cache entries and turns a
 * fetched picture into a small PNG. The functions share no state and do not call one another.
 * Input that fails a check gives an empty optional or false, so a caller sees a refusal but not
 * its reason. Hosts and domains come in as arguments; only PortraitHosts::fromBuild reads the
 * build's settings.
 */
#include "mail/models/teacher_portrait_rules.h"

#include "core/jpeg_reencoder.h"
#include "core/url_redaction.h"

#include "config/app_config.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImage>
#include <QRegularExpression>
#include <QUrlQuery>

namespace velmira::teacherportrait {

std::optional<QString> officialEmailFromSender(const QString &sender, const MailDomains &domains)
{
    // Only an address written as one: the login or path of a link in a
    // display name is never asked about.
    const TextSpan found = firstMailAddress(sender);
    if (found.length == 0)
        return std::nullopt;
    const QString email = sender.mid(found.start, found.length).toLower();
    const QString domain = email.mid(email.lastIndexOf(u'@') + 1);
    const QString university = domains.university.toLower();
    // The empty check matters for the suffix test below: with no university the suffix would be a
    // bare ".", which a domain ending in a dot would match. The personal domain is refused first
    // because it may itself be a subdomain of the university.
    if (university.isEmpty() || domain == domains.personal.toLower())
        return std::nullopt;
    // The added dot makes the match stop at a label: for "uni.example", "cs.uni.example" passes
    // and "myuni.example" does not.
    if (domain != university && !domain.endsWith(u'.' + university))
        return std::nullopt;
    return email;
}

PortraitHosts PortraitHosts::fromBuild()
{
    return {AppConfig::zuviStaffProfileHost(), AppConfig::zuviGraduateSchoolHost()};
}

bool isAllowedPhotoUrl(const QUrl &url, const PortraitHosts &hosts)
{
    // QUrl::port() gives -1 when the address names no port.
    if (!url.isValid() || url.scheme() != QStringLiteral("https") || !url.userInfo().isEmpty() || url.hasFragment()
        || (url.port() != -1 && url.port() != 443))
        return false;
    const QString host = url.host().toLower();
    // A host left empty in the settings matches no address, here and for the graduate school
    // below.
    if (!hosts.staffProfile.isEmpty() && host == hosts.staffProfile.toLower())
        return !url.hasQuery();
    if (hosts.graduateSchool.isEmpty() || host != hosts.graduateSchool.toLower())
        return false;
    if (url.path() != QStringLiteral("/graduate/virtual_attach_file.vsb"))
        return false;
    const QUrlQuery query(url);
    QString afc, oid, e;
    bool hasAfc = false, hasOid = false;
    // One key other than these three refuses the whole address. Values are compared decoded, and
    // "e" in lower case, so ".JPG" passes as ".jpg".
    for (const auto &[key, value] : query.queryItems(QUrl::FullyDecoded)) {
        if (key == QStringLiteral("afc")) {
            hasAfc = true;
            afc = value;
        } else if (key == QStringLiteral("oid")) {
            hasOid = true;
            oid = value;
        } else if (key == QStringLiteral("e")) {
            e = value.toLower();
        } else {
            return false;
        }
    }
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    return hasAfc && !afc.isEmpty() && hasOid && digits.match(oid).hasMatch()
        && (e == QStringLiteral(".jpg") || e == QStringLiteral(".jpeg") || e == QStringLiteral(".png"));
}

QString cacheStem(const QString &address)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(address.toLower().toLatin1(), QCryptographicHash::Sha256).toHex());
}

std::optional<QByteArray> compressMailAvatarThumbnail(const QByteArray &bytes)
{
    QImage thumbnail = decodeCentredSquare(bytes, kThumbnailSide, kMaxPixels);
    if (thumbnail.isNull())
        return std::nullopt;
    // Brings a square of another side to exactly 96 pixels; ignoring the aspect ratio distorts
    // nothing, as both sides are equal.
    if (thumbnail.width() != kThumbnailSide)
        thumbnail = thumbnail.scaled(kThumbnailSide, kThumbnailSide, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    QByteArray png;
    QBuffer out(&png);
    out.open(QIODevice::WriteOnly);
    if (!thumbnail.save(&out, "PNG"))
        return std::nullopt;
    return png;
}

} // namespace velmira::teacherportrait
