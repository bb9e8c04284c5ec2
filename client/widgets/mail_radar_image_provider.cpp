/*
 * Keeps encoded picture bytes in one process-wide table behind a mutex and decodes them when an
 * Image item asks for an id. A caller puts bytes, hands the id to the view and later releases it;
 * in between, requestImage takes the bytes out under the lock but decodes after it is dropped, so
 * a slow decode does not hold up put or release.
 */
#include "widgets/mail_radar_image_provider.h"

#include <QBuffer>
#include <QImageReader>
#include <QMutexLocker>
#include <QQmlEngine>

namespace velmira {

MailRadarImageStore &MailRadarImageStore::instance()
{
    static MailRadarImageStore store;
    return store;
}

QString MailRadarImageStore::put(QByteArray bytes)
{
    QMutexLocker lock(&m_mutex);
    // The counter moves on with each put and a release does not turn it back, so an old id cannot
    // come to name a later picture.
    const QString id = QString::number(++m_next);
    m_images.insert(id, std::move(bytes));
    return id;
}

QByteArray MailRadarImageStore::bytes(const QString &id) const
{
    QMutexLocker lock(&m_mutex);
    return m_images.value(id);
}

void MailRadarImageStore::release(const QStringList &ids)
{
    QMutexLocker lock(&m_mutex);
    for (const QString &id : ids)
        m_images.remove(id);
}

int MailRadarImageStore::size() const
{
    QMutexLocker lock(&m_mutex);
    return int(m_images.size());
}

QImage MailRadarImageProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    QByteArray bytes = MailRadarImageStore::instance().bytes(id);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize declared = reader.size();
    // 4000x3000 asked for at 800x800 decodes to 800x600; a smaller picture keeps its own size.
    if (declared.isValid() && requestedSize.isValid()
        && (declared.width() > requestedSize.width() || declared.height() > requestedSize.height()))
        reader.setScaledSize(declared.scaled(requestedSize, Qt::KeepAspectRatio));
    const QImage image = reader.read();
    if (size)
        *size = image.size();
    return image;
}

void MailRadarImageProvider::installOn(QQmlEngine *engine)
{
    if (engine && !engine->imageProvider(QStringLiteral("mail-radar")))
        engine->addImageProvider(QStringLiteral("mail-radar"), new MailRadarImageProvider);
}

} // namespace velmira
