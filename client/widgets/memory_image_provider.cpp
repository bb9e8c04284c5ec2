/*
 * Holds encoded pictures in a shared, mutex-guarded table and decodes them for QML on request.
 * Whoever puts bytes gets an id, turns it into an Image source with sourceOf and releases it when
 * done. The provider looks the id up in the same table, and decoding happens outside the lock.
 */
#include "widgets/memory_image_provider.h"

#include "core/logging.h"

#include <QBuffer>
#include <QImageReader>
#include <QMutexLocker>
#include <QQmlEngine>

namespace velmira {

namespace {
// Both the source addresses and the registration on the engine use this one constant, so they
// cannot drift apart.
const QString kProviderName = QStringLiteral("velmira-memory");
} // namespace

QString MemoryImageStore::sourceOf(const QString &id)
{
    return QStringLiteral("image://") + kProviderName + u'/' + id;
}

MemoryImageStore &MemoryImageStore::instance()
{
    static MemoryImageStore store;
    return store;
}

QString MemoryImageStore::put(QByteArray bytes)
{
    QMutexLocker lock(&m_mutex);
    const QString id = QString::number(++m_next);
    m_images.insert(id, std::move(bytes));
    return id;
}

QByteArray MemoryImageStore::bytes(const QString &id) const
{
    QMutexLocker lock(&m_mutex);
    return m_images.value(id);
}

void MemoryImageStore::release(const QStringList &ids)
{
    QMutexLocker lock(&m_mutex);
    for (const QString &id : ids)
        m_images.remove(id);
}

int MemoryImageStore::size() const
{
    QMutexLocker lock(&m_mutex);
    return int(m_images.size());
}

QImage MemoryImageProvider::requestImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    // Runs on the image loader's thread, where an exception would end the
    // program: a picture there is no memory for is no picture.
    try {
        return decodeImage(id, size, requestedSize);
    } catch (const std::bad_alloc &) {
        // Only a failed allocation is caught here; the view gets the same null image as for bytes
        // that do not decode.
        qCWarning(lcApp, "no memory left to decode a picture");
        return QImage();
    }
}

QImage MemoryImageProvider::decodeImage(const QString &id, QSize *size, const QSize &requestedSize)
{
    // A copy of its own, which the buffer points into: a release during the decode leaves it
    // intact.
    QByteArray bytes = MemoryImageStore::instance().bytes(id);
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    const QSize declared = reader.size();
    if (declared.isValid() && requestedSize.isValid()
        && (declared.width() > requestedSize.width() || declared.height() > requestedSize.height()))
        reader.setScaledSize(declared.scaled(requestedSize, Qt::KeepAspectRatio));
    const QImage image = reader.read();
    if (size)
        *size = image.size();
    return image;
}

void MemoryImageProvider::installOn(QQmlEngine *engine)
{
    // The engine takes ownership of the provider, so a second one is not created for an engine
    // that has it.
    if (engine && !engine->imageProvider(kProviderName))
        engine->addImageProvider(kProviderName, new MemoryImageProvider);
}

} // namespace velmira
