/*
 * Encodes the raw bytes of eight random 32-bit words; nothing is stored here, so each call makes
 * another id and the caller has to keep it.
 */
#include "services/installation_id.h"

#include <QByteArray>
#include <QRandomGenerator>

#include <array>

namespace velmira {

QString createInstallationId()
{
    std::array<quint32, 8> words{};
    QRandomGenerator::system()->fillRange(words.data(), qsizetype(words.size()));
    const QByteArray bytes(reinterpret_cast<const char *>(words.data()), qsizetype(sizeof(words)));
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace velmira
