/*
 * Backs the campus directory screens with a page state that loads organisations, searches teachers
 * and derives one view, and a section state that pages through one organisation's teachers.
 * Changed inputs are stored first, then the view is rebuilt and a signal tells QML to read it
 * again as variant lists. The states' coroutines run detached and check a lifetime guard after
 * each wait, and a counter where requests can overtake each other. start() creates the service
 * that both states load through. Free functions hand phone numbers, links, mail and teacher pages
 * to the system or the navigator.
 */
#include "campus/pages/campus_directory_page.h"

#include "core/clock.h"
#include "core/detached_task.h"
#include "core/failure_log.h"
#include "core/logging.h"
#include "campus/models/directory_search.h"
#include "mail/pages/compose_mail_page.h"
#include "mail/pages/compose_mail_controller.h"
#include "campus/pages/official_teacher_detail_page.h"
#include "platform/external_opener.h"
#include "campus/services/campus_directory_service.h"
#include "mail/services/mail_service_io.h"
#include "services/official_url_policy.h"
#include "mail/services/portrait_download.h"
#include "state/app_session_controller.h"
#include "widgets/root_navigator.h"
#include "widgets/zuvi_notice.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QUrl>

#include <algorithm>

namespace velmira {

namespace {

using namespace std::chrono_literals;

// Not owned, like the clock below. Null selects the system implementation, and a replacement must
// stay alive until it is reset.
ExternalOpener *g_opener = nullptr;
Clock *g_clock = nullptr;
// A function-local static is built on first use, so it does not depend on the initialization order
// of other files. An empty factory means the real service.
CampusDirectoryServiceFactory &serviceFactory()
{
    static CampusDirectoryServiceFactory factory;
    return factory;
}

ExternalOpener &opener()
{
    return g_opener ? *g_opener : DesktopExternalOpener::instance();
}

Clock &clock()
{
    return g_clock ? *g_clock : SystemClock::instance();
}

// An item that is gone or no longer in a window shows nothing, so coroutines can call this after a
// wait without checking first.
void toast(QQuickItem *context, const QString &text, ZuviToastKind kind)
{
    if (context && context->window())
        ZuviToast::instance()->show(context, text, kind);
}

// The enum's numeric value is the display order of the search groups; renumbering the enum
// reorders them.
int categoryOrder(CampusDirectoryCategory category)
{
    return int(category);
}

// Scores each item once up front, since scoring walks many texts and a comparator would repeat it.
// Sorting pairs of score and index also avoids moving whole profiles about: scores 8, 0, 8 give
// the order 1, 0, 2.
template <typename T>
void stableSortByScore(QList<T> &items, const std::function<int(const T &)> &score)
{
    QList<std::pair<int, qsizetype>> keyed;
    keyed.reserve(items.size());
    for (qsizetype i = 0; i < items.size(); ++i)
        keyed.append({score(items[i]), i});
    // Compares scores only; the stable sort keeps equal items in their incoming order.
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    QList<T> sorted;
    sorted.reserve(items.size());
    for (const auto &entry : keyed)
        sorted.append(items[entry.second]);
    items = std::move(sorted);
}

// Flattens an organisation into the keys QML reads. Without a short name, the badge is the first
// character of the Chinese name.
QVariantMap organizationData(const CampusDirectoryOrganization &o)
{
    QVariantList contacts;
    for (const CampusDirectoryContact &c : o.contacts) {
        contacts.append(QVariantMap{{QStringLiteral("chineseName"), c.chineseName},
                                    {QStringLiteral("englishName"), c.englishName},
                                    {QStringLiteral("office"), c.office},
                                    {QStringLiteral("phones"), c.phones},
                                    {QStringLiteral("emails"), c.emails},
                                    {QStringLiteral("responsibilities"),
                                     c.responsibilities.join(QStringLiteral(" · "))}});
    }
    // Needs something to list: staff delivered with the organisation, or a teacher unit to ask the
    // gateway for. Administration does not show the section even when it has either.
    const bool showsTeachers = o.category != CampusDirectoryCategory::administration
                               && (!o.teacherUnit.isEmpty() || !o.staff.isEmpty());
    return {{QStringLiteral("id"), o.id},
            {QStringLiteral("category"), int(o.category)},
            {QStringLiteral("chineseName"), o.chineseName},
            {QStringLiteral("englishName"), o.englishName},
            {QStringLiteral("badge"), o.shortName.isEmpty() ? o.chineseName.left(1) : o.shortName},
            {QStringLiteral("website"), o.website},
            {QStringLiteral("office"), o.office},
            {QStringLiteral("phones"), o.phones},
            {QStringLiteral("emails"), o.emails},
            {QStringLiteral("responsibilities"), o.responsibilities},
            {QStringLiteral("contacts"), contacts},
            {QStringLiteral("showsTeachers"), showsTeachers}};
}

QVariantList teacherCards(const QList<OfficialTeacherProfile> &teachers)
{
    QVariantList cards;
    for (qsizetype i = 0; i < teachers.size(); ++i) {
        QVariantMap card = teacherCardData(teachers[i]);
        // Counts within the list passed in. It suits openTeacher() for the flat teacher list, but
        // a group's cards count from 0 in each group, so they need openTeacherOf().
        card.insert(QStringLiteral("index"), i);
        cards.append(card);
    }
    return cards;
}

} // namespace

// ---- Hand-offs -------------------------------------------------------------

void setCampusExternalOpenerForTesting(ExternalOpener *opener)
{
    g_opener = opener;
}

void setCampusClockForTesting(Clock *clock)
{
    g_clock = clock;
}

void setCampusDirectoryServiceFactoryForTesting(CampusDirectoryServiceFactory factory)
{
    serviceFactory() = std::move(factory);
}

std::unique_ptr<RemoteCampusDirectoryService> makeCampusDirectoryService()
{
    // Each call makes a new service that belongs to the caller.
    return serviceFactory() ? serviceFactory()() : std::make_unique<RemoteCampusDirectoryService>();
}

bool isLoadablePortraitUrl(const QString &url)
{
    // Strict parsing rejects a malformed address instead of repairing it.
    return isWebPortraitUrl(QUrl(url.trimmed(), QUrl::StrictMode));
}

// The English name is left empty when it already serves as the display name, so a card does not
// show it twice. A photo address that fails the check becomes empty as well.
QVariantMap teacherCardData(const OfficialTeacherProfile &p)
{
    return {{QStringLiteral("displayName"), p.displayName()},
            {QStringLiteral("englishName"), p.englishName != p.displayName() ? p.englishName : QString()},
            {QStringLiteral("displayTitle"), p.displayTitle()},
            {QStringLiteral("email"), p.email},
            {QStringLiteral("photoUrl"), isLoadablePortraitUrl(p.photoUrl) ? p.photoUrl.trimmed() : QString()}};
}

// Keeps ASCII digits and plus signs and drops blanks, brackets and dashes: "+12 (34) 5-6" becomes
// "tel:+123456".
QUrl phoneUrl(const QString &number)
{
    QString digits;
    for (const QChar c : number) {
        // isDigit() also accepts digits of other scripts, such as full-width ones; the bound
        // leaves only 0 to 9.
        if (c.isDigit() && c.unicode() < 128)
            digits += c;
        else if (c == u'+')
            digits += c;
    }
    QUrl url;
    url.setScheme(QStringLiteral("tel"));
    url.setPath(digits);
    return url;
}

void launchPhone(const QString &number)
{
    try {
        opener().openUrl(phoneUrl(number));
    } catch (...) {
        // The outcome of asking the system is not reported.
        logCurrentFailure(lcPlatform, QStringLiteral("opening the dialer"), QtInfoMsg);
    }
}

void openOfficialPage(QQuickItem *context, AppSessionController *session, const QString &title, const QString &url)
{
    RootNavigator *navigator = context ? RootNavigator::of(context) : nullptr;
    QQmlEngine *engine = context ? qmlEngine(context) : nullptr;
    // The item must sit under a navigator and belong to a QML engine; without either there is
    // nowhere to open the page.
    if (!navigator || !engine)
        return;
    QQmlComponent component(engine);
    // Compiles the page from inline source; the URL acts as its base address and names it in error
    // messages. The component is a local, so it exists only until this function returns.
    component.setData("import Velmira.Web\nOfficialWebPage {}", QUrl(QStringLiteral("qrc:/campus/OfficialWebPageRoute.qml")));
    navigator->push(&component,
                    {{QStringLiteral("title"), title},
                     {QStringLiteral("url"), url},
                     {QStringLiteral("sessionController"), QVariant::fromValue<QObject *>(session)}});
}

// Only a valid https address with a host can be opened. Hosts in the registered domain stay inside
// the app, and the others go to the browser.
TeacherLinkTarget teacherLinkTarget(const QString &url)
{
    const QUrl parsed(url.trimmed(), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme().toLower() != u"https" || parsed.host().isEmpty())
        return TeacherLinkTarget::none;
    const QString host = parsed.host().toLower();
    const QString domain = OfficialUrlPolicy::configured().registeredDomain();
    // The added dot accepts real subdomains only; a different host that merely ends in the same
    // letters goes to the browser.
    if (host == domain || host.endsWith(u'.' + domain))
        return TeacherLinkTarget::officialPage;
    return TeacherLinkTarget::externalBrowser;
}

// Trims the address just as teacherLinkTarget() does, so the text that was classified is the text
// that is opened.
void openTeacherLink(QQuickItem *context, AppSessionController *session, const QString &title, const QString &url)
{
    switch (teacherLinkTarget(url)) {
    case TeacherLinkTarget::none: return;
    case TeacherLinkTarget::officialPage: openOfficialPage(context, session, title, url.trimmed()); return;
    case TeacherLinkTarget::externalBrowser:
        try {
            opener().openUrl(QUrl(url.trimmed(), QUrl::StrictMode));
        } catch (...) {
            // The system opens the link or not; the page stays as it is.
            logCurrentFailure(lcPlatform, QStringLiteral("opening a teacher link in the browser"), QtInfoMsg);
        }
        return;
    }
}

// The address is taken by value because the coroutine uses it after a wait, when the caller's
// string may be gone. The item is watched through a QPointer for the same reason.
QCoro::Task<> openDirectoryComposeEmail(QQuickItem *context, AppSessionController *session, QString address)
{
    const QPointer<QQuickItem> page(context);
    if (!session)
        co_return;
    const std::optional<MailAccessCredentials> credentials = co_await session->loadMailAccessCredentials();
    // The page may have been destroyed or taken off its window while the credentials were loading.
    if (!page || !page->window())
        co_return;
    if (!credentials) {
        toast(page, QStringLiteral("请先登录后再写邮件"), ZuviToastKind::warning);
        co_return;
    }
    ComposeMailInputs inputs;
    // Made for this one composer and flagged below as owned by it, so nothing here keeps or
    // releases it.
    inputs.mailService = createPlatformMailService();
    inputs.credentials = *credentials;
    inputs.initialTo = address;
    inputs.ownsMailService = true;
    inputs.autoSaveDrafts = true;
    inputs.assistantReview = false;
    co_await ComposeMailController::push(page, std::move(inputs), QStringLiteral("ComposeMailPage"));
}

// Gives true only after the teacher's page was shown and has ended. A blank name, a vanished page,
// no single match or a failure gives false, so a caller that awaits this is held up for as long as
// the page stays open.
QCoro::Task<bool> openOfficialTeacherByName(QQuickItem *context, AppSessionController &session, QString name,
                                            std::function<void()> beforePush)
{
    const QPointer<QQuickItem> page(context);
    const QPointer<AppSessionController> owner(&session);
    name = name.trimmed();
    if (name.isEmpty())
        co_return false;
    // A service of the lookup's own, gone with the lookup however it ends.
    const std::unique_ptr<RemoteCampusDirectoryService> service = makeCampusDirectoryService();
    try {
        const OfficialTeacherPage found = co_await service->loadTeachers(20, name);
        if (!page || !page->window())
            co_return false;
        QList<OfficialTeacherProfile> exact;
        for (const OfficialTeacherProfile &profile : found.items) {
            // Either the gateway's own flag or the local comparison of whole names is enough;
            // looser matches from the answer are ignored.
            if (profile.isExactMatch() || DirectorySearch::isExactTeacherName(profile, name))
                exact.append(profile);
        }
        // With several people of the same name, opening one would be a guess, so both none and
        // many stop here with their own notice.
        if (exact.size() != 1) {
            toast(page, exact.isEmpty() ? QStringLiteral("未找到对应教师档案") : QStringLiteral("教师姓名存在多个匹配"),
                  ZuviToastKind::warning);
            co_return false;
        }
        // Runs only once a single profile is settled, so a failed lookup leaves the caller's
        // screen as it was. It still comes before the push, which may fail.
        if (beforePush)
            beforePush();
        QPointer<NavigatorRoute> route =
            OfficialTeacherDetailModel::push(page, owner, exact.front(), QStringLiteral("OfficialTeacherDetailPage"));
        // Thrown into the handler below, so a page that cannot be made is logged and reported like
        // a failed lookup.
        if (!route)
            throw std::runtime_error("the teacher page could not be made");
        co_await route->whenEnded();
        co_return true;
    } catch (...) {
        logCurrentFailure(lcCampus, QStringLiteral("loading a teacher profile"));
        toast(page, QStringLiteral("教师档案加载失败"), ZuviToastKind::danger);
    }
    co_return false;
}

// ---- Derivation ------------------------------------------------------------

int searchTeacherColumns(double width)
{
    // The limits differ slightly from those of an organisation's own list: a width of 990 gives
    // two columns here and three there.
    return width >= 1000 ? 3 : width >= 620 ? 2 : 1;
}

int organizationTeacherColumns(double width)
{
    return width >= 980 ? 3 : width >= 600 ? 2 : 1;
}

// Works from its arguments alone and keeps no state. The organisations in the result are indices
// into the list passed in, so a view is valid only with that same list.
CampusDirectoryView deriveCampusDirectoryView(const QList<CampusDirectoryOrganization> &all,
                                              CampusDirectoryCategory category, const QString &query,
                                              const QList<OfficialTeacherProfile> &teacherResults,
                                              const QString &selectedId, double width)
{
    CampusDirectoryView view;
    view.wide = width >= 900;
    const QString trimmed = query.trimmed();
    view.searchActive = !trimmed.isEmpty();

    QList<std::pair<int, qsizetype>> organizations;
    for (qsizetype i = 0; i < all.size(); ++i) {
        // A search looks through all categories; the chosen category filters only while the query
        // is blank.
        if (!view.searchActive && all[i].category != category)
            continue;
        // A blank query scores 0 for each organisation, so browsing keeps the whole category in
        // its loaded order.
        const int score = DirectorySearch::scoreOrganization(all[i], query);
        if (score < 1000)
            organizations.append({score, i});
    }
    std::stable_sort(organizations.begin(), organizations.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (const auto &entry : organizations)
        view.organizations.append(entry.second);

    view.teachers = teacherResults;
    stableSortByScore<OfficialTeacherProfile>(
        view.teachers, [&query](const OfficialTeacherProfile &p) { return DirectorySearch::scoreTeacher(p, query); });

    // An exact name narrows the results to the people (and organisations)
    // it names.
    QList<OfficialTeacherProfile> exact;
    for (const OfficialTeacherProfile &p : view.teachers) {
        if (p.isExactMatch() || DirectorySearch::isExactTeacherName(p, query))
            exact.append(p);
    }
    // An organisation also scores 0 when one of its staff is named exactly. Once a person is found
    // this way, organisations remain only if the query equals one of their own names.
    if (!exact.isEmpty()) {
        view.teachers = exact;
        view.organizations.removeIf(
            [&](qsizetype i) { return !DirectorySearch::isExactOrganizationName(all[i], query); });
    }

    // Only the wide layout has a selection. The previous choice is kept while it is still listed;
    // otherwise the first entry takes its place, and an empty list leaves none.
    if (view.wide) {
        const auto kept = std::find_if(view.organizations.cbegin(), view.organizations.cend(), [&](qsizetype i) {
            return !selectedId.isEmpty() && all[i].id == selectedId
                   && (view.searchActive || all[i].category == category);
        });
        if (kept != view.organizations.cend())
            view.selected = *kept;
        else if (!view.organizations.isEmpty())
            view.selected = view.organizations.front();
    }

    if (view.searchActive) {
        // Each teacher lands in exactly one group: the first organisation outside administration
        // that claims one of their units, or else a group titled with their first unit. Teachers
        // without units share one common title.
        QHash<qsizetype, QList<OfficialTeacherProfile>> byOrganization;
        QMap<QString, QList<OfficialTeacherProfile>> byUnit;
        for (const OfficialTeacherProfile &p : view.teachers) {
            std::optional<qsizetype> home;
            for (qsizetype i = 0; i < all.size(); ++i) {
                if (all[i].category != CampusDirectoryCategory::administration
                    && DirectorySearch::teacherBelongsToOrganization(p, all[i])) {
                    home = i;
                    break;
                }
            }
            if (home)
                byOrganization[*home].append(p);
            else
                byUnit[p.unitNames.isEmpty() ? QStringLiteral("其他师资") : p.unitNames.front()].append(p);
        }
        // Starts with the organisations that matched, even those without a found teacher, and adds
        // those that only host one.
        QList<qsizetype> groupOrganizations = view.organizations;
        for (auto it = byOrganization.cbegin(); it != byOrganization.cend(); ++it) {
            if (!groupOrganizations.contains(it.key()))
                groupOrganizations.append(it.key());
        }
        // The hash above has no defined order, so this sort is what makes the groups come out the
        // same each time. Names compare by code unit, not by pinyin.
        std::sort(groupOrganizations.begin(), groupOrganizations.end(), [&](qsizetype a, qsizetype b) {
            if (all[a].category != all[b].category)
                return categoryOrder(all[a].category) < categoryOrder(all[b].category);
            return all[a].chineseName < all[b].chineseName;
        });
        // value() gives an empty teacher list for an organisation that matched by itself.
        for (qsizetype i : groupOrganizations)
            view.groups.append({i, all[i].chineseName, byOrganization.value(i)});
        // QMap keeps its keys in code-unit order.
        for (auto it = byUnit.cbegin(); it != byUnit.cend(); ++it)
            view.groups.append({std::nullopt, it.key(), it.value()});
    }
    return view;
}

// ---- The page --------------------------------------------------------------

CampusDirectoryPageState::CampusDirectoryPageState(QObject *parent) : QObject(parent) {}

// The lifetime ends before the service is disposed, so a coroutine that resumes because of the
// disposal finds its guard expired and leaves the members alone.
CampusDirectoryPageState::~CampusDirectoryPageState()
{
    m_lifetime.end();
    if (m_service)
        m_service->dispose();
}

QObject *CampusDirectoryPageState::sessionObject() const
{
    return m_session.data();
}

void CampusDirectoryPageState::setSessionObject(QObject *session)
{
    // An object of any other type becomes null, and the functions that need a session then have
    // none.
    m_session = qobject_cast<AppSessionController *>(session);
    Q_EMIT inputsChanged();
}

void CampusDirectoryPageState::setWidth(double width)
{
    // Rederiving scores the whole directory again, so a width that has not really changed is
    // ignored.
    if (qFuzzyCompare(width, m_width))
        return;
    m_width = width;
    rederive();
}

void CampusDirectoryPageState::setCategory(int category)
{
    // QML passes a plain int; clamping first keeps the cast inside the known categories, so 7
    // becomes 2.
    const auto value = CampusDirectoryCategory(std::clamp(category, 0, 2));
    if (value == m_category)
        return;
    m_category = value;
    // The old selection belongs to the category being left. With it cleared, a wide view picks the
    // first organisation of the new one.
    m_selectedId.clear();
    rederive();
}

void CampusDirectoryPageState::start()
{
    // A second call would replace the service while a load may still be waiting on it.
    if (m_started)
        return;
    m_started = true;
    m_service = makeCampusDirectoryService();
    startDetached(loadOrganizations(), lcApp, "loadOrganizations");
}

// Success and failure both end with loading switched off and a new view. The error text is kept in
// m_error, which rederive() answers with an empty view.
QCoro::Task<> CampusDirectoryPageState::loadOrganizations()
{
    // Taken before the first wait. After destruction no member may be touched, so the handlers
    // test it as well.
    const Lifetime::Guard alive = m_lifetime.guard();
    try {
        QList<CampusDirectoryOrganization> organizations = co_await m_service->loadOrganizations();
        if (!alive)
            co_return;
        m_organizations = std::move(organizations);
    } catch (const CampusDirectoryException &error) {
        logCurrentFailure(lcCampus, QStringLiteral("loading the organizations"));
        if (!alive)
            co_return;
        m_error = error.message();
    } catch (const std::exception &error) {
        logCurrentFailure(lcCampus, QStringLiteral("loading the organizations"));
        if (!alive)
            co_return;
        m_error = QString::fromUtf8(error.what());
    }
    m_loading = false;
    rederive();
}

// Organisations are rescored at once from the loaded list, while teachers come later from the
// gateway. The old teacher results are cleared first so they do not appear under the new text.
void CampusDirectoryPageState::searchChanged(const QString &text)
{
    const QString trimmed = text.trimmed();
    // Raised on every change, including one to a text too short to search, so an earlier request
    // cannot fill in its results later.
    const quint64 generation = ++m_generation;
    m_query = text;
    m_teacherResults.clear();
    // The gateway is asked only from two characters on, not counting blanks at the ends.
    m_searching = trimmed.size() >= 2;
    rederive();
    if (m_searching)
        startDetached(searchTeachers(trimmed, generation), lcApp, "searchTeachers");
}

QCoro::Task<> CampusDirectoryPageState::searchTeachers(QString query, quint64 generation)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    // A later change of the text makes this wait the stale one.
    co_await clock().delay(250ms);
    // Typing at 0 ms and again at 100 ms starts two waits. The first ends at 250 ms with an old
    // number and stops here; only the second, at 350 ms, asks the gateway.
    if (!alive || generation != m_generation || !m_service)
        co_return;
    QList<OfficialTeacherProfile> found;
    try {
        const OfficialTeacherPage page = co_await m_service->loadTeachers(60, query);
        for (const OfficialTeacherProfile &p : page.items) {
            // The local scorer has the last word: teachers it rates 1000 are dropped even though
            // the gateway returned them.
            if (DirectorySearch::scoreTeacher(p, query) < 1000)
                found.append(p);
        }
    } catch (...) {
        // A failed search shows no teachers, and says nothing.
        logCurrentFailure(lcCampus, QStringLiteral("teacher search"), QtInfoMsg);
    }
    // Checked again because the text can change during the request as well as during the delay.
    // The newer search then owns m_searching, so it is left alone.
    if (!alive || generation != m_generation)
        co_return;
    m_teacherResults = std::move(found);
    m_searching = false;
    rederive();
}

// Must follow every change to the organisations or another input, because m_view holds indices
// into m_organizations. The signal is sent even for an empty view, so QML also notices loading and
// errors.
void CampusDirectoryPageState::rederive()
{
    if (!m_loading && m_error.isEmpty()) {
        m_view = deriveCampusDirectoryView(m_organizations, m_category, m_query, m_teacherResults, m_selectedId,
                                           m_width);
    } else {
        m_view = {};
    }
    Q_EMIT changed();
}

QVariantList CampusDirectoryPageState::organizations() const
{
    QVariantList out;
    for (qsizetype i : m_view.organizations)
        out.append(organizationData(m_organizations[i]));
    return out;
}

QVariantList CampusDirectoryPageState::teachers() const
{
    return teacherCards(m_view.teachers);
}

QVariantList CampusDirectoryPageState::groups() const
{
    QVariantList out;
    for (const CampusDirectorySearchGroup &group : m_view.groups) {
        QVariantMap data{{QStringLiteral("title"), group.title},
                         {QStringLiteral("teachers"), teacherCards(group.teachers)}};
        // Groups formed from a bare unit name leave this key out, which is how QML can tell them
        // apart.
        if (group.organization)
            data.insert(QStringLiteral("organization"), organizationData(m_organizations[*group.organization]));
        out.append(data);
    }
    return out;
}

QString CampusDirectoryPageState::selectedId() const
{
    // Reports the selection actually in effect, which may be the default first entry rather than
    // the stored id. It is empty in the narrow layout.
    return m_view.selected ? m_organizations[*m_view.selected].id : QString();
}

void CampusDirectoryPageState::selectOrganization(const QString &id)
{
    // Stored without a check; an id that is not listed makes the derivation fall back to the first
    // organisation.
    m_selectedId = id;
    rederive();
}

// Searches everything loaded rather than the current view, so a page opened for an organisation
// still finds it after the search or category changes.
QVariantMap CampusDirectoryPageState::organization(const QString &id) const
{
    for (const CampusDirectoryOrganization &o : m_organizations) {
        if (o.id == id)
            return organizationData(o);
    }
    return {};
}

void CampusDirectoryPageState::openOrganization(const QString &id)
{
    RootNavigator *navigator = m_pageItem ? RootNavigator::of(m_pageItem) : nullptr;
    QQmlEngine *engine = m_pageItem ? qmlEngine(m_pageItem) : nullptr;
    if (!navigator || !engine)
        return;
    QQmlComponent component(engine, QUrl(QStringLiteral("qrc:/qt-project.org/imports/Velmira/Campus/pages/CampusOrganizationPage.qml")));
    // The opened page shares this state object instead of loading its own, and finds its
    // organisation by id.
    navigator->push(&component, {{QStringLiteral("pageState"), QVariant::fromValue<QObject *>(this)},
                                 {QStringLiteral("organizationId"), id}});
}

void CampusDirectoryPageState::openProfile(const OfficialTeacherProfile &profile)
{
    OfficialTeacherDetailModel::push(m_pageItem, m_session, profile);
}

void CampusDirectoryPageState::openTeacher(int index)
{
    // The index comes from QML and may belong to a view that has since shrunk.
    if (index >= 0 && index < m_view.teachers.size())
        openProfile(m_view.teachers[index]);
}

void CampusDirectoryPageState::openTeacherOf(const QVariantMap &card)
{
    // Cards of the search groups name their teacher by e-mail and name.
    for (const OfficialTeacherProfile &p : m_view.teachers) {
        // Both fields must agree, since an empty e-mail alone could fit several people. The first
        // match is opened.
        if (p.email == card.value(QStringLiteral("email")).toString()
            && p.displayName() == card.value(QStringLiteral("displayName")).toString()) {
            openProfile(p);
            return;
        }
    }
}

void CampusDirectoryPageState::composeEmail(const QString &address)
{
    startDetached(openDirectoryComposeEmail(m_pageItem, m_session, address), lcApp, "openDirectoryComposeEmail");
}

void CampusDirectoryPageState::dial(const QString &number)
{
    launchPhone(number);
}

void CampusDirectoryPageState::openOfficial(const QString &title, const QString &url)
{
    openOfficialPage(m_pageItem, m_session, title, url);
}

// ---- An organisation's teachers --------------------------------------------

TeacherDirectorySectionState::TeacherDirectorySectionState(QObject *parent) : QObject(parent) {}

// The service belongs to the page, so only the waiting loads are cut off here.
TeacherDirectorySectionState::~TeacherDirectorySectionState()
{
    m_lifetime.end();
}

CampusDirectoryPageState *TeacherDirectorySectionState::page() const
{
    // Null when no page is set, it is already gone, or it has another type; callers must test for
    // that.
    return qobject_cast<CampusDirectoryPageState *>(m_page.data());
}

void TeacherDirectorySectionState::setOrganizationId(const QString &id)
{
    if (id == m_organizationId)
        return;
    m_organizationId = id;
    Q_EMIT inputsChanged();
    reload();
}

QVariantList TeacherDirectorySectionState::teachers() const
{
    return teacherCards(m_teachers);
}

// Does nothing until the page has loaded an organisation with this id. Staff already at hand is
// shown directly, and otherwise the first part is requested from the gateway.
void TeacherDirectorySectionState::reload()
{
    CampusDirectoryPageState *owner = page();
    if (!owner)
        return;
    const auto &organizations = owner->loadedOrganizations();
    const auto found = std::find_if(organizations.cbegin(), organizations.cend(),
                                    [this](const CampusDirectoryOrganization &o) { return o.id == m_organizationId; });
    if (found == organizations.cend())
        return;
    // Raising the load number here makes the answer to an earlier request arrive as stale, so it
    // cannot overwrite this staff.
    if (!found->staff.isEmpty()) {
        // Staff delivered with the organisation; the gateway is not asked.
        ++m_loadId;
        m_teachers = found->staff;
        // With the total equal to the count shown, loadMore() finds nothing left to fetch.
        m_total = m_teachers.size();
        m_loading = false;
        m_loadingMore = false;
        m_error.clear();
        Q_EMIT changed();
        return;
    }
    startDetached(load(false), lcApp, "load");
}

void TeacherDirectorySectionState::loadMore()
{
    // Also keeps two requests from using the same offset, which would append the same teachers
    // twice.
    if (m_loadingMore || m_loading || m_teachers.size() >= m_total)
        return;
    startDetached(load(true), lcApp, "load");
}

QCoro::Task<> TeacherDirectorySectionState::load(bool more)
{
    CampusDirectoryPageState *owner = page();
    if (!owner || !owner->service())
        co_return;
    QString unit;
    for (const CampusDirectoryOrganization &o : owner->loadedOrganizations()) {
        if (o.id == m_organizationId)
            unit = o.teacherUnit;
    }
    // Identifies this request; only the latest number may write its answer.
    const quint64 id = ++m_loadId;
    if (more) {
        m_loadingMore = true;
    } else {
        // A fresh load empties the list at once so teachers of the previous organisation do not
        // linger; loading more keeps what is shown.
        m_loading = true;
        m_error.clear();
        m_teachers.clear();
        m_total = 0;
    }
    Q_EMIT changed();
    const Lifetime::Guard alive = m_lifetime.guard();
    // Taken from the number already shown: with 60 in the list, the next request starts at 60.
    const qint64 offset = more ? m_teachers.size() : 0;
    try {
        const OfficialTeacherPage answer = co_await owner->service()->loadTeachers(60, {}, unit, offset);
        // A superseded load leaves the loading flags as they are, because they now belong to the
        // newer one.
        if (!alive || id != m_loadId)
            co_return;
        if (more)
            m_teachers += answer.items;
        else
            m_teachers = answer.items;
        // Updated with each answer, so loadMore() follows the gateway's latest count.
        m_total = answer.total;
    } catch (const CampusDirectoryException &error) {
        logCurrentFailure(lcCampus, QStringLiteral("loading the teacher directory"));
        if (!alive || id != m_loadId)
            co_return;
        m_error = error.message();
    } catch (const std::exception &error) {
        logCurrentFailure(lcCampus, QStringLiteral("loading the teacher directory"));
        if (!alive || id != m_loadId)
            co_return;
        m_error = QString::fromUtf8(error.what());
    }
    // Reached after success and after failure alike, so an error does not leave the section
    // loading. When loading more fails, the teachers already shown remain.
    m_loading = false;
    m_loadingMore = false;
    Q_EMIT changed();
}

void TeacherDirectorySectionState::openTeacher(int index)
{
    CampusDirectoryPageState *owner = page();
    // The section has no page item or session of its own and borrows both from the page that holds
    // it.
    if (owner && index >= 0 && index < m_teachers.size())
        OfficialTeacherDetailModel::push(owner->property("pageItem").value<QQuickItem *>(),
                                         qobject_cast<AppSessionController *>(owner->sessionObject()),
                                         m_teachers[index]);
}

} // namespace velmira
