/*
 * Holds the state behind the campus map page: which place is selected, what the search shows, and
 * the student's own saved places. start() creates the store and loads the list, and from then on
 * QML reads everything through properties that share one changed() signal. The map page talks back
 * by navigating to special links, which handleMapNavigation() turns into events; the answers go
 * out as scripts through runScript(), which drops them until the map has reported ready. Marking,
 * editing and deleting are coroutines that wait for a dialog, build a new list from the current
 * one and hand it to persist(), which replaces the list in memory only after the save has
 * succeeded.
 */
#include "campus/pages/campus_navigation_page.h"

#include "config/app_config.h"
#include "core/clock.h"
#include "core/detached_task.h"
#include "core/failure_log.h"
#include "core/json_writer.h"
#include "core/logging.h"
#include "models/web_session_snapshot.h"
#include "campus/pages/campus_directory_page.h"
#include "pages/shell_environment.h"
#include "campus/services/campus_user_place_store.h"
#include "widgets/native_mirror_webview.h"
#include "widgets/zuvi_adaptive_modal.h"
#include "widgets/zuvi_notice.h"

#include <QUrlQuery>

#include <cmath>

namespace velmira {

namespace {

// Empty until a test sets a factory, and start() takes that emptiness as the sign to use the
// preference store. Being a function-local static, it is built on first use.
CampusNavigationPageState::StoreFactory &storeFactory()
{
    static CampusNavigationPageState::StoreFactory factory;
    return factory;
}

// Not owned: whoever sets it has to keep the clock alive until it is set back to null.
Clock *g_clock = nullptr;

Clock &clock()
{
    return g_clock ? *g_clock : SystemClock::instance();
}

std::optional<double> coordinate(const QUrlQuery &query, const QString &key, double limit)
{
    if (!query.hasQueryItem(key))
        return std::nullopt;
    bool ok = false;
    const double value = query.queryItemValue(key).trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value) || value < -limit || value > limit)
        return std::nullopt;
    return value;
}

QVariantMap placeData(const CampusPlace &place)
{
    return {{QStringLiteral("id"), place.id},
            {QStringLiteral("displayName"), place.displayName()},
            {QStringLiteral("englishName"), place.englishName},
            {QStringLiteral("description"), place.description}};
}

} // namespace

std::optional<CampusMapEvent> CampusMapEvent::parse(const QUrl &url)
{
    if (url.scheme().toLower() != u"velmira" || url.host().toLower() != u"campus-map")
        return std::nullopt;
    const QStringList segments = url.path().split(u'/', Qt::SkipEmptyParts);
    // The split drops empty segments, so "/tap/" and "//tap" also yield the single segment "tap".
    // Comparing the path with "/tap" again refuses those two forms.
    if (segments.size() != 1 || url.path() != u'/' + segments.front())
        return std::nullopt;
    const QUrlQuery query(url);
    CampusMapEvent event;
    if (segments.front() == u"ready") {
        event.kind = Kind::ready;
    } else if (segments.front() == u"tap") {
        // A tap with a missing or invalid coordinate is still returned as an event, with that
        // field unset. The receiver has to test both before using them.
        event.kind = Kind::tap;
        event.longitude = coordinate(query, QStringLiteral("longitude"), 180);
        event.latitude = coordinate(query, QStringLiteral("latitude"), 90);
    } else if (segments.front() == u"select") {
        event.kind = Kind::select;
        // Full decoding turns percent escapes back into characters, so the id can be compared with
        // the stored one. A link without an id leaves the string empty, which
        // handleMapNavigation() ignores.
        event.id = query.queryItemValue(QStringLiteral("id"), QUrl::FullyDecoded);
    } else {
        return std::nullopt;
    }
    return event;
}

// A query of nothing but spaces counts as no query and gets the lower limit, although matches()
// still receives it as typed. The size is tested before each match, so the loop stops once the
// limit is reached.
QList<CampusPlace> campusPlaceResults(const QString &query)
{
    const bool searching = !query.trimmed().isEmpty();
    const qsizetype limit = searching ? 12 : 8;
    QList<CampusPlace> out;
    for (const CampusPlace &place : CampusPlace::builtIn()) {
        if (out.size() >= limit)
            break;
        if (place.matches(query))
            out.append(place);
    }
    return out;
}

// Keeps the order of the given list, in which markAt() puts new places first. The cap concerns
// this list alone: stateJson() goes through all saved places, so the map can show more of them
// than the search does.
QList<CampusUserPlace> campusUserPlaceResults(const QList<CampusUserPlace> &places, const QString &query)
{
    QList<CampusUserPlace> out;
    for (const CampusUserPlace &place : places) {
        if (out.size() >= 12)
            break;
        if (place.matches(query))
            out.append(place);
    }
    return out;
}

const QStringList &CampusNavigationPageState::mapResourceDomains()
{
    static const QStringList domains{QStringLiteral("webapi.amap.com"), QStringLiteral("restapi.amap.com"),
                                     QStringLiteral("vdata.amap.com")};
    return domains;
}

// Shared by all pages of the process and read once per page, in start(). Set it before that call;
// a page that has started keeps the store it has.
void CampusNavigationPageState::setStoreFactoryForTesting(StoreFactory factory)
{
    storeFactory() = std::move(factory);
}

// Null brings back the system clock.
void CampusNavigationPageState::setClockForTesting(Clock *clock)
{
    g_clock = clock;
}

// The map address and its session are fixed here because QML reads them as CONSTANT properties.
// The origin takes just scheme, host and port: a base address with port 8443 and path "/api" gives
// an origin that ends in ":8443", while the map address keeps "/api". Without a port, QUrl reports
// -1, and setting -1 leaves the port out.
CampusNavigationPageState::CampusNavigationPageState(QObject *parent) : QObject(parent)
{
    const QString base = AppConfig::syncServiceBaseUrl();
    const QUrl baseUrl(base);
    QUrl origin;
    origin.setScheme(baseUrl.scheme());
    origin.setHost(baseUrl.host());
    origin.setPort(baseUrl.port());
    m_mapOrigin = origin.toString();
    m_mapUrl = base + QStringLiteral("/public/campus-map");
    WebSessionSnapshot::Options options;
    options.allowedOrigins = QStringList{m_mapOrigin};
    options.allowedDomains = QStringList{};
    options.useEphemeralSession = true;
    m_mapSession = WebSessionSnapshot::create(m_mapOrigin, {}, options);
}

CampusNavigationPageState::~CampusNavigationPageState()
{
    // Ended first, so that a coroutine resuming later finds its guard false and returns before it
    // touches a member of the destroyed page.
    m_lifetime.end();
    m_registration.dispose();
}

QObject *CampusNavigationPageState::contextCoordinator() const
{
    return m_registration.coordinator();
}

// Null or an object of another type is ignored and leaves the present registration in place. The
// old registration is disposed before the new one is made, so the page is not registered with two
// coordinators at once.
void CampusNavigationPageState::setContextCoordinator(QObject *object)
{
    auto *coordinator = qobject_cast<AssistantContextCoordinator *>(object);
    if (!coordinator || coordinator == m_registration.coordinator())
        return;
    m_registration.dispose();
    m_registration = registerCurrentPage(*coordinator, this);
    Q_EMIT inputsChanged();
}

// For one of the student's own places only a fixed title is passed on; its name, id and note stay
// out of the context. Built-in places give their name, id and description.
AssistantCurrentPageContext CampusNavigationPageState::currentPageContext() const
{
    if (m_selectedUserId)
        return {QStringLiteral("campus_navigation"), QStringLiteral("我的地点"), QString(), QString()};
    const CampusPlace &place = selectedBuiltIn();
    return {QStringLiteral("campus_navigation"), place.displayName(), place.id, place.description};
}

QVariant CampusNavigationPageState::mapSession() const
{
    return QVariant::fromValue(m_mapSession);
}

QString CampusNavigationPageState::officialMapUrl() const
{
    return AppConfig::zuviWebsiteBaseUrl() + QStringLiteral("/campus_life/Campus_Map.htm");
}

// An id that is not in the table falls back to the first entry, which is why selectPlace() can
// store its id unchecked. The table must not be empty, or front() has nothing to return.
const CampusPlace &CampusNavigationPageState::selectedBuiltIn() const
{
    for (const CampusPlace &place : CampusPlace::builtIn()) {
        if (place.id == m_selectedId)
            return place;
    }
    return CampusPlace::builtIn().front();
}

// The pointer leads into m_userPlaces and is void as soon as that list is replaced. Copy the place
// before any co_await, as the edit and delete coroutines do by taking it by value.
const CampusUserPlace *CampusNavigationPageState::findUserPlace(const QString &id) const
{
    for (const CampusUserPlace &place : m_userPlaces) {
        if (place.id == id)
            return &place;
    }
    return nullptr;
}

// Runs once, so the environment and the initial query have to be set before the call; setting them
// later has no effect here.
void CampusNavigationPageState::start()
{
    if (m_started)
        return;
    m_started = true;
    if (storeFactory()) {
        m_store = storeFactory()();
    } else {
        // Looked up by class name: the shell's module links this one.
        ShellEnvironment *environment = m_environment && m_environment->inherits("velmira::ShellEnvironment")
                                            ? static_cast<ShellEnvironment *>(m_environment.data())
                                            : nullptr;
        if (environment && environment->preferences())
            m_store = std::make_unique<SharedPreferencesCampusUserPlaceStore>(*environment->preferences());
    }
    // The first built-in place that matches becomes the selection. If none matches, the default
    // "t1" stays selected, but the text still goes into the search and filters the lists.
    const QString initial = m_initialQuery.trimmed();
    if (!initial.isEmpty()) {
        m_query = initial;
        for (const CampusPlace &place : CampusPlace::builtIn()) {
            if (place.matches(initial)) {
                m_selectedId = place.id;
                break;
            }
        }
    }
    Q_EMIT changed();
    startDetached(loadUserPlaces(), lcApp, "loadUserPlaces");
}

QCoro::Task<> CampusNavigationPageState::loadUserPlaces()
{
    const Lifetime::Guard alive = m_lifetime.guard();
    try {
        // start() leaves the store null when there is neither a test factory nor a preference
        // store. Throwing here sends that case down the same path as a failed load, with the toast
        // and with marking left off.
        if (!m_store)
            throw std::runtime_error("no place store");
        QList<CampusUserPlace> places = co_await m_store->load(m_ownerId);
        if (!alive)
            co_return;
        m_userPlaces = std::move(places);
        m_placesLoaded = true;
        m_loading = false;
        Q_EMIT changed();
        // Has no effect if the map is not ready yet; the ready event then sends the state itself.
        // Whichever of the two comes last delivers the loaded places.
        sendState();
    } catch (...) {
        logCurrentFailure(lcCampus, QStringLiteral("loading the saved places"));
        if (!alive)
            co_return;
        // Marking stays off: a later save would replace the stored list
        // with one that never held it.
        m_loading = false;
        Q_EMIT changed();
        toast(QStringLiteral("我的地点加载失败"), QStringLiteral("danger"));
    }
}

void CampusNavigationPageState::setQuery(const QString &query)
{
    if (query == m_query)
        return;
    m_query = query;
    Q_EMIT changed();
}

QVariantList CampusNavigationPageState::places() const
{
    QVariantList out;
    for (const CampusPlace &place : campusPlaceResults(m_query)) {
        QVariantMap data = placeData(place);
        // m_selectedId is kept while one of the student's own places is selected, so it must not
        // show as selected then. Once m_selectedUserId is cleared, for example by a deletion, the
        // earlier built-in place is the selection again.
        data.insert(QStringLiteral("selected"), !m_selectedUserId && place.id == m_selectedId);
        out.append(data);
    }
    return out;
}

QVariantList CampusNavigationPageState::userPlaces() const
{
    QVariantList out;
    for (const CampusUserPlace &place : campusUserPlaceResults(m_userPlaces, m_query)) {
        // An empty optional compares unequal to any id, so no entry is marked when a built-in
        // place is selected.
        out.append(QVariantMap{{QStringLiteral("id"), place.id},
                               {QStringLiteral("name"), place.name},
                               {QStringLiteral("selected"), m_selectedUserId == place.id}});
    }
    return out;
}

QVariantMap CampusNavigationPageState::selectedPlace() const
{
    return placeData(selectedBuiltIn());
}

// An empty map tells QML that there is no such place, both when none is selected and when the
// selected id is no longer in the list.
QVariantMap CampusNavigationPageState::selectedUserPlace() const
{
    const CampusUserPlace *place = m_selectedUserId ? findUserPlace(*m_selectedUserId) : nullptr;
    if (!place)
        return {};
    return {{QStringLiteral("id"), place->id}, {QStringLiteral("name"), place->name}, {QStringLiteral("note"), place->note}};
}

// The two selections exclude each other: with a place of the student's own selected, officialQuery
// is empty and selectedUserId is set; otherwise it is the other way round.
QString CampusNavigationPageState::stateJson() const
{
    JsonWriter writer;
    writer.beginObject()
        .member(u"officialQuery", m_selectedUserId ? QString() : QStringLiteral("Zuvi ") + selectedBuiltIn().displayName())
        .member(u"selectedUserId", m_selectedUserId.value_or(QString()))
        .key(u"userPlaces")
        .beginArray();
    for (const CampusUserPlace &place : m_userPlaces) {
        // Places without coordinates have no spot on the map, and this check also has to come
        // before the two optionals are dereferenced below.
        if (!place.hasCoordinates())
            continue;
        writer.beginObject()
            .member(u"id", place.id)
            .member(u"name", place.name)
            .memberDouble(u"longitude", *place.longitude)
            .memberDouble(u"latitude", *place.latitude)
            .endObject();
    }
    writer.endArray().endObject();
    return writer.toString();
}

void CampusNavigationPageState::runScript(const QString &script)
{
    // Scripts sent too early are dropped, not queued. Nothing is lost by that, since the ready
    // event sends the full state and the mark mode.
    if (!m_mapReady)
        return;
    // Emitted before the controller is looked at, so the signal also reports scripts when no
    // controller is set.
    Q_EMIT scriptSent(script);
    if (!m_controller)
        return;
    // A failing script is of no concern: the page object may be missing.
    startDetached([](QPointer<NativeMirrorWebViewController> controller, QString source) -> QCoro::Task<> {
        // The controller and the script are parameters because those are kept in the coroutine's
        // own frame; captures would die with the temporary lambda at the first suspension.
        if (controller)
            co_await controller->evaluateJavascript(source);
    }(m_controller, script), lcApp, "runScript");
}

// The JSON is placed in the script as an object literal, so applyState receives an object and not
// a string to parse. The test in front makes the script do nothing on a page without that object.
void CampusNavigationPageState::sendState()
{
    runScript(QStringLiteral("window.velmiraCampusMap && window.velmiraCampusMap.applyState(") + stateJson()
              + QStringLiteral(");"));
}

void CampusNavigationPageState::sendMarkMode()
{
    runScript(QStringLiteral("window.velmiraCampusMap && window.velmiraCampusMap.setMarkMode(")
              + (m_marking ? QStringLiteral("true") : QStringLiteral("false")) + QStringLiteral(");"));
}

void CampusNavigationPageState::selectPlace(const QString &id)
{
    m_selectedId = id;
    m_selectedUserId.reset();
    m_marking = false;
    Q_EMIT changed();
    sendState();
}

// An unknown id changes nothing, so a late select event for a deleted place is harmless to the
// present selection.
void CampusNavigationPageState::selectUserPlace(const QString &id)
{
    if (!findUserPlace(id))
        return;
    m_selectedUserId = id;
    m_marking = false;
    Q_EMIT changed();
    sendMarkMode();
    sendState();
}

// Stays without effect while the places are loading and after a failed load, the same condition
// that canMark() shows to QML.
void CampusNavigationPageState::toggleMarking()
{
    if (!m_placesLoaded)
        return;
    m_marking = !m_marking;
    Q_EMIT changed();
    sendMarkMode();
}

void CampusNavigationPageState::handleMapNavigation(const QString &url)
{
    const std::optional<CampusMapEvent> event = CampusMapEvent::parse(QUrl(url));
    if (!event)
        return;
    switch (event->kind) {
    case CampusMapEvent::Kind::ready:
        // Nothing sets this back to false. If the map page loads again it reports ready again, and
        // the fresh page then gets the state and the mark mode once more.
        m_mapReady = true;
        Q_EMIT changed();
        sendState();
        sendMarkMode();
        return;
    case CampusMapEvent::Kind::tap:
        // Taps outside mark mode are ignored, as are those with a coordinate missing.
        if (m_marking && event->longitude && event->latitude)
            startDetached(markAt(*event->longitude, *event->latitude), lcApp, "markAt");
        return;
    case CampusMapEvent::Kind::select:
        if (!event->id.isEmpty() && findUserPlace(event->id))
            selectUserPlace(event->id);
        return;
    }
}

// Gives none when the dialog was dismissed or when there is no component or page item to show it
// with. After the dialog closes no member is used, so this coroutine needs no lifetime guard of
// its own.
QCoro::Task<std::optional<CampusUserPlaceDraft>> CampusNavigationPageState::openEditor(std::optional<CampusUserPlace> place)
{
    if (editorForTesting)
        co_return co_await editorForTesting(std::move(place));
    if (!m_editorComponent || !m_pageItem)
        co_return std::nullopt;
    ZuviAdaptiveModalOptions options;
    options.contentKey = QStringLiteral("campus-user-place-editor");
    // Set before the dialog opens, so that the editor finds its starting values; an empty map
    // stands for a new place.
    m_pageItem->setProperty("editorInitial", place ? QVariantMap{{QStringLiteral("name"), place->name},
                                                                  {QStringLiteral("note"), place->note}}
                                                   : QVariantMap{});
    const QVariant result = co_await ZuviAdaptiveModal::show(m_editorComponent, m_pageItem, 440, 520,
                                                             place ? QStringLiteral("编辑地点") : QStringLiteral("标记地点"),
                                                             options);
    const QVariantMap map = result.toMap();
    if (map.isEmpty())
        co_return std::nullopt;
    co_return CampusUserPlaceDraft{map.value(QStringLiteral("name")).toString().trimmed(),
                                   map.value(QStringLiteral("note")).toString().trimmed()};
}

QCoro::Task<> CampusNavigationPageState::markAt(double longitude, double latitude)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    // Cleared before the first co_await, so a second tap on the map while the editor is open does
    // not open another one.
    m_marking = false;
    Q_EMIT changed();
    const std::optional<CampusUserPlaceDraft> draft = co_await openEditor(std::nullopt);
    if (!alive || !draft)
        co_return;
    // Taken after the editor has closed, so the times are those of saving, not of the tap. The id
    // comes from the same instant: 1500000 microseconds give "place-1500000".
    const Instant now = clock().now();
    CampusUserPlace place;
    place.id = QStringLiteral("place-") + QString::number(now.micros());
    place.name = draft->name;
    place.note = draft->note;
    place.longitude = longitude;
    place.latitude = latitude;
    place.createdAt = now;
    place.updatedAt = now;
    // Checked after the dialog against the list as it is now. One place below the limit still lets
    // the new one in; at the limit it is refused. The toast spells out the number, so it has to be
    // changed along with kMaxPlaces.
    if (m_userPlaces.size() >= CampusUserPlaceStore::kMaxPlaces) {
        toast(QStringLiteral("最多保存 50 个地点"), QStringLiteral("warning"));
        co_return;
    }
    // The new place goes to the front of a copy; m_userPlaces itself stays as it is until
    // persist() has saved.
    QList<CampusUserPlace> places{place};
    places += m_userPlaces;
    co_await persist(places, QStringLiteral("地点已保存"), place.id);
}

void CampusNavigationPageState::editSelectedUserPlace()
{
    if (const CampusUserPlace *place = m_selectedUserId ? findUserPlace(*m_selectedUserId) : nullptr)
        startDetached(editUserPlace(*place), lcApp, "editUserPlace");
}

QCoro::Task<> CampusNavigationPageState::editUserPlace(CampusUserPlace place)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    const std::optional<CampusUserPlaceDraft> draft = co_await openEditor(place);
    if (!alive || !draft)
        co_return;
    const CampusUserPlace copy = place.copyWith(draft->name, draft->note, clock().now());
    // Read after the editor has closed, so that places saved in the meantime are kept. The entry
    // is found by id because its position may have changed.
    QList<CampusUserPlace> places = m_userPlaces;
    for (CampusUserPlace &entry : places) {
        if (entry.id == copy.id)
            entry = copy;
    }
    co_await persist(places, QStringLiteral("地点已更新"), copy.id);
}

void CampusNavigationPageState::deleteSelectedUserPlace()
{
    if (const CampusUserPlace *place = m_selectedUserId ? findUserPlace(*m_selectedUserId) : nullptr)
        startDetached(confirmDelete(*place), lcApp, "confirmDelete");
}

QCoro::Task<> CampusNavigationPageState::confirmDelete(CampusUserPlace place)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    // Stays false when there is no dialog to ask with, so nothing is deleted without an answer. A
    // dialog dismissed with an invalid result also converts to false.
    bool confirmed = false;
    if (confirmForTesting) {
        confirmed = co_await confirmForTesting(place);
    } else if (m_confirmComponent && m_pageItem) {
        m_pageItem->setProperty("deleteName", place.name);
        ZuviAdaptiveModalOptions options;
        options.contentKey = QStringLiteral("campus-user-place-delete");
        confirmed = (co_await ZuviAdaptiveModal::show(m_confirmComponent, m_pageItem, 260, 420,
                                                      QStringLiteral("删除地点"), options))
                        .toBool();
    }
    if (!alive || !confirmed)
        co_return;
    QList<CampusUserPlace> places = m_userPlaces;
    places.removeIf([&place](const CampusUserPlace &entry) { return entry.id == place.id; });
    // Passing no selection clears m_selectedUserId, and the page returns to the built-in place
    // chosen before.
    co_await persist(places, QStringLiteral("地点已删除"), std::nullopt);
}

// Saves first and updates the page afterwards, so after a failed save the page still shows the old
// list and selection. The arguments are taken by value because they have to outlive the caller
// across the co_await. An empty select clears the selection of the student's own place.
QCoro::Task<> CampusNavigationPageState::persist(QList<CampusUserPlace> places, QString message,
                                                 std::optional<QString> select)
{
    // Only a list that began as the stored one may replace it.
    if (!m_placesLoaded || !m_store)
        co_return;
    const Lifetime::Guard alive = m_lifetime.guard();
    try {
        co_await m_store->save(m_ownerId, places);
    } catch (...) {
        logCurrentFailure(lcCampus, QStringLiteral("saving the places"));
        if (alive)
            toast(QStringLiteral("地点保存失败"), QStringLiteral("danger"));
        co_return;
    }
    // The save may finish after the page has closed; then there is no state left to update.
    if (!alive)
        co_return;
    m_userPlaces = std::move(places);
    m_selectedUserId = select;
    Q_EMIT changed();
    sendState();
    toast(message, QStringLiteral("success"));
}

void CampusNavigationPageState::openOfficialMap()
{
    openOfficialPage(m_pageItem, nullptr, QStringLiteral("官方校园地图"), officialMapUrl());
}

void CampusNavigationPageState::toast(const QString &text, const QString &kind)
{
    // Without a page item in a window there is nowhere to show the message, and it is dropped.
    if (m_pageItem && m_pageItem->window())
        ZuviToast::instance()->show(m_pageItem, text, zuviToastKindFromName(kind));
}

} // namespace velmira
