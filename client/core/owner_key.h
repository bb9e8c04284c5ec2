#pragma once

#include <QCryptographicHash>
#include <QString>
#include <QStringView>

namespace velmira {

// The suffix of a per-user storage key: the lower-case hex SHA-256 of the
// owner's account name after trimming and lower-casing, so " Alice " and
// "alice" share their stored data.
inline QString ownerKeyHash(QStringView owner)
{
    const QByteArray normalised = owner.toString().trimmed().toLower().toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(normalised, QCryptographicHash::Sha256).toHex());
}

} // namespace velmira
