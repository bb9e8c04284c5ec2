#pragma once

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QQuickImageProvider>
#include <QString>
#include <QStringList>

class QQmlEngine;

namespace velmira {

// The radar detail's inline images, served to Image items as
// "image://mail-radar/<id>" so their bytes never travel as data URLs. The
// bytes are held here until the view that put them releases them.
class MailRadarImageStore {
public:
    static MailRadarImageStore &instance();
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

class MailRadarImageProvider final : public QQuickImageProvider {
public:
    MailRadarImageProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
    // Decodes the stored bytes (EXIF orientation applied), scaled down to
    // the requested size when one is given; a null image for an unknown id
    // or bytes that do not decode.
    QImage requestImage(const QString &id, QSize *size, const QSize &requestedSize) override;

    // Adds the provider to `engine` once, under "mail-radar".
    static void installOn(QQmlEngine *engine);
};

} // namespace velmira
