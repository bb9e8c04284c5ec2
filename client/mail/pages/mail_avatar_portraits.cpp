/*
 * Turns a sender string into a round portrait that avatar bindings can show. sourceFor answers at
 * once with a known source or an empty string, and queues a load for a sender not seen before.
 * When a thumbnail arrives, load cuts it to a circle, puts it in the shared image store and raises
 * the revision, so that bindings ask again and find the source. The destructor gives the stored
 * images back.
 */
#include "mail/pages/mail_avatar_portraits.h"

#include "core/clock.h"
#include "core/detached_task.h"
#include "core/failure_log.h"
#include "core/logging.h"
#include "platform/known_folders.h"
#include "mail/services/campus_directory_access.h"
#include "mail/services/mail_sender_avatar_service.h"
#include "widgets/memory_image_provider.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QQmlEngine>

namespace velmira {

namespace {

MailAvatarPortraits::ServiceFactory &serviceFactory()
{
    static MailAvatarPortraits::ServiceFactory factory;
    return factory;
}

std::shared_ptr<MailSenderAvatarService> programService()
{
    try {
        return IoMailSenderAvatarService::create(remoteCampusDirectoryAccess(), SystemKnownFolders::instance(),
                                                 SystemClock::instance());
    } catch (...) {
        logCurrentFailure(lcMail, QStringLiteral("reading the avatar host setting"), QtInfoMsg);
        return nullptr; // a bad host setting: drawn avatars only
    }
}

// The square thumbnail cut to the avatar's circle, corners transparent.
QByteArray roundPortrait(const QByteArray &png)
{
    const QImage square = QImage::fromData(png);
    if (square.isNull())
        return {};
    // The shorter edge sets the size and the whole picture is scaled into it: 96x64 becomes a
    // 64x64 circle, squeezed rather than cropped.
    const int side = std::min(square.width(), square.height());
    QImage round(side, side, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, and the clipped drawing never touches the corners.
    round.fill(Qt::transparent);
    QPainter painter(&round);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath circle;
    circle.addEllipse(QRectF(0, 0, side, side));
    painter.setClipPath(circle);
    painter.drawImage(QRect(0, 0, side, side), square);
    painter.end();
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    round.save(&buffer, "PNG");
    return out;
}

} // namespace

MailAvatarPortraits::MailAvatarPortraits(QObject *parent) : QObject(parent) {}

MailAvatarPortraits::~MailAvatarPortraits()
{
    // Comes first, so that a load resuming during or after the teardown sees a dead guard and
    // leaves this object alone.
    m_lifetime.end();
    MemoryImageStore::instance().release(m_ids);
    if (m_service)
        m_service->dispose();
}

void MailAvatarPortraits::setServiceFactory(ServiceFactory factory) { serviceFactory() = std::move(factory); }

QString MailAvatarPortraits::sourceFor(const QString &sender, QQuickItem *context)
{
    if (context)
        MemoryImageProvider::installOn(qmlEngine(context));
    if (const auto found = m_sources.constFind(sender); found != m_sources.cend())
        return *found;
    // Senders stay in m_asked after a failed or empty load too, so they are not retried while this
    // object lives. The key is the exact string: "a@b" and " a@b" are asked for separately.
    if (sender.trimmed().isEmpty() || m_asked.contains(sender))
        return QString();
    m_asked.insert(sender);
    if (!m_serviceMade) {
        // Kept apart from m_service because null is a valid result, which must not trigger another
        // attempt for each sender.
        m_serviceMade = true;
        m_service = serviceFactory() ? serviceFactory()() : programService();
    }
    if (!m_service)
        return QString();
    // Asked from a binding: the answer may arrive at once, and must not
    // change the revision while the binding is still being evaluated.
    QMetaObject::invokeMethod(this, [this, sender] {
        startDetached(load(this, m_lifetime.guard(), m_service, sender), lcMail, "load");
    }, Qt::QueuedConnection);
    return QString();
}

QCoro::Task<> MailAvatarPortraits::load(MailAvatarPortraits *self, Lifetime::Guard alive,
                                        std::shared_ptr<MailSenderAvatarService> service, QString sender)
{
    std::optional<QByteArray> thumbnail;
    try {
        thumbnail = co_await service->loadThumbnail(sender);
    } catch (...) {
        logCurrentFailure(lcMail, QStringLiteral("loading a sender avatar"), QtInfoMsg);
        thumbnail.reset(); // the drawn avatar stays
    }
    // The guard is tested before any use of self, which may be gone after the await.
    if (!alive || !thumbnail)
        co_return;
    const QByteArray round = roundPortrait(*thumbnail);
    if (round.isEmpty())
        co_return;
    const QString id = MemoryImageStore::instance().put(round);
    self->m_ids.append(id);
    // The source must be in place before the signal, since bindings may call sourceFor while it is
    // being emitted.
    self->m_sources.insert(sender, MemoryImageStore::sourceOf(id));
    ++self->m_revision;
    Q_EMIT self->revisionChanged();
}

} // namespace velmira
