#pragma once

#include "mail/models/mail_sender_avatar.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

namespace velmira {

// The rules of teacher portraits behind sender avatars: which senders are
// looked up, which portrait addresses may be fetched, and the thumbnail.
namespace teacherportrait {

inline constexpr qint64 kMaxThumbnailBytes = 98'304;
inline constexpr qint64 kMaxPhotoBytes = 2'097'152;
inline constexpr qint64 kMaxPixels = 16'777'216;
inline constexpr int kThumbnailSide = 96;

// The lower-cased first address of the sender when it is at the university
// (or one of its subdomains) but not at the personal mail domain.
std::optional<QString> officialEmailFromSender(const QString &sender, const MailDomains &domains);

// The two university hosts portraits may come from.
struct PortraitHosts {
    QString staffProfile;
    QString graduateSchool;

    // The build's two hosts; throws FormatError for a bad setting.
    static PortraitHosts fromBuild();
};

// https only, no user information or fragment, port 443 or none; the staff
// host without a query; the graduate-school host only for its attachment
// address with "afc", a numeric "oid" and an image "e".
bool isAllowedPhotoUrl(const QUrl &url, const PortraitHosts &hosts);

// Lower-case hex SHA-256 of the lower-cased address: the cache files' stem.
QString cacheStem(const QString &address);

// A 96 × 96 PNG of the picture's centred square, EXIF orientation applied;
// none for what is not a picture or holds more than 16,777,216 pixels.
std::optional<QByteArray> compressMailAvatarThumbnail(const QByteArray &bytes);

} // namespace teacherportrait
} // namespace velmira
