/*
 * Prepares a teacher's profile for the QML detail page and draws the portrait on it. The model
 * converts the profile into maps and lists, forwards mail, phone and link actions, and has a
 * static push() that opens the page and ties the model's life to it. The portrait item works
 * separately: completion, a changed address and a changed size all lead to reload(), which decides
 * whether a fetch() is needed. Each fetch carries a generation number, and a result whose number
 * is no longer current is thrown away.
 */
#include "campus/pages/official_teacher_detail_page.h"

#include "core/failure_log.h"
#include "core/jpeg_reencoder.h"

#include "core/clock.h"
#include "core/detached_task.h"
#include "core/logging.h"
#include "campus/pages/campus_directory_page.h"
#include "services/network_retry.h"
#include "mail/services/portrait_download.h"
#include "state/app_session_controller.h"
#include "widgets/root_navigator.h"

#include <QPainter>
#include <QPainterPath>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <atomic>

namespace velmira {

namespace {

QVariantList linkList(const QList<OfficialTeacherLink> &links)
{
    QVariantList out;
    for (const OfficialTeacherLink &link : links)
        out.append(QVariantMap{{QStringLiteral("name"), link.name}, {QStringLiteral("url"), link.url}});
    return out;
}

// Counts downloads started in the whole process, across all portrait items, and includes those
// that fail later.
std::atomic<int> g_downloads{0};

// Decodes at most `pixels` square, centred-cropped, off the UI thread. A
// picture larger than 40 megapixels is refused before it is decoded.
QImage decodePortrait(const QByteArray &bytes, int pixels)
{
    // Bytes that cannot be used give a null image, which is passed on unconverted and later counts
    // as not loaded. The premultiplied format is the one QPainter draws without converting it
    // again.
    const QImage image = decodeCentredSquare(bytes, pixels, 40'000'000);
    return image.isNull() ? image : image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

} // namespace

OfficialTeacherDetailModel::OfficialTeacherDetailModel(AppSessionController *session, OfficialTeacherProfile profile,
                                                       QObject *parent)
    : QObject(parent), m_session(session), m_profile(std::move(profile))
{
}

QObject *OfficialTeacherDetailModel::sessionObject() const
{
    return m_session.data();
}

QVariantMap OfficialTeacherDetailModel::card() const
{
    return teacherCardData(m_profile);
}

// Empty when there is no session.
QString OfficialTeacherDetailModel::userName() const
{
    return m_session ? m_session->userName() : QString();
}

// The order of the calls below is the order on the page. A group without links is left out, so QML
// does not have to hide empty headings.
QVariantList OfficialTeacherDetailModel::linkGroups() const
{
    QVariantList groups;
    const auto add = [&groups](const QString &label, const QString &icon, const QList<OfficialTeacherLink> &links) {
        if (!links.isEmpty())
            groups.append(QVariantMap{{QStringLiteral("label"), label},
                                      {QStringLiteral("icon"), icon},
                                      {QStringLiteral("links"), linkList(links)}});
    };
    // The timetable is a single optional link, wrapped in a list of one or none so that it can go
    // through the same helper as the other groups.
    add(QStringLiteral("时间表"), QStringLiteral("schedule_grid"),
        m_profile.timetable ? QList<OfficialTeacherLink>{*m_profile.timetable} : QList<OfficialTeacherLink>{});
    add(QStringLiteral("主要任职"), QStringLiteral("office"), m_profile.primaryAppointments);
    add(QStringLiteral("交叉任职"), QStringLiteral("ta_course"), m_profile.crossAppointments);
    add(QStringLiteral("个人主页"), QStringLiteral("web"), m_profile.profileLinks);
    return groups;
}

// Unlike linkGroups(), this keeps a section that has no items.
QVariantList OfficialTeacherDetailModel::sections() const
{
    QVariantList out;
    for (const OfficialTeacherSection &section : m_profile.sections) {
        QVariantList items;
        for (const OfficialTeacherSectionItem &item : section.items)
            items.append(QVariantMap{{QStringLiteral("title"), item.title},
                                     {QStringLiteral("content"), item.content},
                                     {QStringLiteral("link"), item.link}});
        out.append(QVariantMap{{QStringLiteral("name"), section.name}, {QStringLiteral("items"), items}});
    }
    return out;
}

void OfficialTeacherDetailModel::composeEmail(QQuickItem *context, const QString &address)
{
    startDetached(openDirectoryComposeEmail(context, m_session, address), lcApp, "openDirectoryComposeEmail");
}

void OfficialTeacherDetailModel::dial(const QString &number)
{
    launchPhone(number);
}

void OfficialTeacherDetailModel::openLink(QQuickItem *context, const QString &name, const QString &url)
{
    openTeacherLink(context, m_session, name, url);
}

// Returns null, with nothing created, when the context has no navigator or no QML engine.
// Otherwise it returns what the navigator gave, which may be a route without a page.
NavigatorRoute *OfficialTeacherDetailModel::push(QQuickItem *context, AppSessionController *session,
                                                 const OfficialTeacherProfile &profile, const QString &routeName)
{
    RootNavigator *navigator = context ? RootNavigator::of(context) : nullptr;
    QQmlEngine *engine = context ? qmlEngine(context) : nullptr;
    if (!navigator || !engine)
        return nullptr;
    // Created without a parent, since the page that will own it does not exist yet. Until the
    // parents are set at the end, this function has to delete it on failure.
    auto *model = new OfficialTeacherDetailModel(session, profile);
    auto *component = new QQmlComponent(
        engine, QUrl(QStringLiteral("qrc:/qt-project.org/imports/Velmira/Campus/pages/OfficialTeacherDetailPage.qml")),
        navigator);
    NavigatorRoute *route = navigator->push(component, {{QStringLiteral("model"), QVariant::fromValue<QObject *>(model)}},
                                            routeName);
    // Without a page nothing would take over the model and the component, so both are deleted
    // here.
    if (!route || !route->page()) {
        delete component;
        delete model;
        return route;
    }
    // From here on both belong to the page and are destroyed with it. The navigator was the
    // component's parent only until then; left there, one component per opened page would pile up.
    component->setParent(route->page());
    model->setParent(route->page());
    return route;
}

// ---- Portrait ----------------------------------------------------------------

TeacherPortraitImage::TeacherPortraitImage(QQuickItem *parent) : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

TeacherPortraitImage::~TeacherPortraitImage()
{
    // Lets a download that finishes after the item is gone return before it touches a member.
    m_lifetime.end();
}

int TeacherPortraitImage::downloadsStarted()
{
    return g_downloads.load();
}

void TeacherPortraitImage::setUrl(const QString &url)
{
    if (url == m_url)
        return;
    m_url = url;
    Q_EMIT urlChanged();
    // While QML is still creating the item, its size may not be set yet. componentComplete() then
    // makes the first load with address and size both known.
    if (isComponentComplete())
        reload();
}

void TeacherPortraitImage::componentComplete()
{
    QQuickPaintedItem::componentComplete();
    reload();
}

void TeacherPortraitImage::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    // A mere move also arrives here but needs no other picture, so just the size is compared.
    if (isComponentComplete() && newGeometry.size() != oldGeometry.size())
        reload();
}

void TeacherPortraitImage::reload()
{
    const double ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    // Uses the longer side in device pixels, rounded up: an item of 33 by 30 at a ratio of 1.5
    // needs 49.5 and asks for 50. Without a window the ratio is taken as 1.
    const int pixels = int(std::ceil(std::max(width(), height()) * ratio));
    const bool wasLoaded = loaded();
    if (!isLoadablePortraitUrl(m_url) || pixels <= 0) {
        // Raising the number also disowns a download that is still running; otherwise its picture
        // would appear after the address was cleared.
        ++m_generation;
        m_image = {};
        if (wasLoaded)
            Q_EMIT loadedChanged();
        update();
        return;
    }
    if (loaded() && pixels <= m_loadedPixels)
        return;
    // The increased number goes to the new fetch, which makes it the current one and any earlier
    // fetch outdated.
    startDetached(fetch(m_url, pixels, ++m_generation), lcApp, "fetch");
}

QCoro::Task<> TeacherPortraitImage::fetch(QString url, int pixels, quint64 generation)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    ++g_downloads;
    QImage image;
    try {
        // Owned by the coroutine, so the client lives until the download and the decoding are
        // done.
        const std::unique_ptr<HttpTransport> http = createAppHttpClient();
        const QByteArray bytes = co_await downloadPortrait(*http, QUrl(url), &isWebPortraitUrl,
                                                           clockDelay(SystemClock::instance()));
        // The worker gets its own copies of the arguments and uses nothing of the item, which may
        // be destroyed in the meantime.
        image = co_await QtConcurrent::run(decodePortrait, bytes, pixels);
    } catch (...) {
        // Any failure keeps the placeholder.
        logCurrentFailure(lcCampus, QStringLiteral("downloading a teacher portrait"), QtInfoMsg);
    }
    // If a resize starts fetch 2 while fetch 1 is running, fetch 1 finds 1 against 2 and leaves
    // the item alone, whichever finishes first. The guard has to be tested first, because
    // m_generation is itself a member of the item.
    if (!alive || generation != m_generation)
        co_return;
    const bool wasLoaded = loaded();
    m_image = image;
    // A null image is recorded as 0 pixels, so that it does not pass for a picture of the
    // requested size.
    m_loadedPixels = image.isNull() ? 0 : pixels;
    if (wasLoaded != loaded())
        Q_EMIT loadedChanged();
    update();
}

void TeacherPortraitImage::paint(QPainter *painter)
{
    // Paints nothing without a picture, so whatever lies beneath the item stays visible.
    if (m_image.isNull())
        return;
    QPainterPath clip;
    clip.addRoundedRect(boundingRect(), m_radius, m_radius);
    // The picture is sized in device pixels and may be larger than the item now needs, so it is
    // scaled while being drawn; smoothing keeps that from looking jagged.
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->setClipPath(clip);
    painter->drawImage(boundingRect(), m_image);
}

} // namespace velmira
