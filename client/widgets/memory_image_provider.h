#pragma once

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QQuickImageProvider>
#include <QString>
#include <QStringList>

class QQmlEngine;

namespace velmira {

// Pictures held in memory (a mail's inline images, sender portraits),
// served to Image items as "image://velmira-memory/<id>" so their bytes never
// travel as data URLs. The bytes stay until whoever put them releases them.
class MemoryImageStore {
public:
    static MemoryImageStore &instance();
    // The Image source of an id.
    static QString sourceOf(const QString &id);
    // A new id for the bytes.
    QString put(QByteArray bytes);
    QByteArray bytes(const QString &id) const;
    void release(const QStringList &ids);
    int size() const;

private:
    mutable QMutex m_mutex;
    QHash<QString, QByteArray> m_images;
    quint64 m_next = 0;
};

class MemoryImageProvider final : public QQuickImageProvider {
public:
    MemoryImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
    // Decodes the stored bytes (EXIF orientation applied), scaled down to
    // the requested size when one is given; a null image for an unknown id
    // or bytes that do not decode.
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;

    // Adds the provider to `engine` once, under "velmira-memory".
    static void installOn(QQmlEngine *engine);

private:
    static QImage decodeImage(const QString &id, QSize *size, const QSize &requestedSize);
};

} // namespace velmira
