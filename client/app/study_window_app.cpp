/*
 * Runs one study window: places it, loads its QML screen, restores the theme and the account, and
 * trades document tabs with other study windows. start() prepares the window and launches
 * initialize(), whose result decides m_status; the `changed` signal then lets the screen read the
 * status and the workspace. Controllers are made on first use through obtain(), and the destructor
 * drops users before what they use. Closing the window destroys this object, so coroutines test a
 * Lifetime guard after a wait before they touch it again.
 */
#include "app/study_window_app.h"

#include "app/window_app_support.h"
#include "core/clock.h"
#include "core/detached_task.h"
#include "core/json_value.h"
#include "core/logging.h"
#include "core/preference_store.h"
#include "platform/multi_window.h"
#include "study/services/study_window_manager.h"
#include "theme/zuvi_icons.h"

#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>

// The modules a study window's screens import.
Q_IMPORT_QML_PLUGIN(Velmira_StudyWorkspacePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_StudyViewerPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_StudyStatePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_PdfViewPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AssistantPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)

namespace velmira {

const QUrl StudyWindowApp::kWindowUrl(QStringLiteral("qrc:/qt-project.org/imports/Velmira/StudyWorkspace/app/StudyWindow.qml"));

StudyWindowFactories StudyWindowFactories::production()
{
    StudyWindowFactories f;
    window_app::addProductionFactories<StudyWindowApp>(f, AppSessionScope::studyWindow);
    f.themeMode = [](StudyWindowApp &app) { return std::make_unique<AppThemeModeController>(app.preferencesSource()); };
    return f;
}

// A given factory set replaces the production one as a whole, so an entry left empty in it makes
// its accessor return null. The tabs are built here, before start(), so the title and
// containsDocument can be answered from the outset.
StudyWindowApp::StudyWindowApp(AppWindow &window, QList<AssistantStudyDocument> documents, Dependencies dependencies,
                               QObject *parent)
    : QObject(parent), m_window(&window), m_initialDocuments(std::move(documents)),
      m_dependencies(std::move(dependencies)),
      m_factories(m_dependencies.factories ? *m_dependencies.factories : StudyWindowFactories::production()),
      m_tabs(std::make_unique<StudyWorkspaceTabController>(m_initialDocuments))
{
    if (!m_dependencies.preferences)
        throw std::invalid_argument("StudyWindowApp needs the program's preference store");
    connect(m_tabs.get(), &StudyWorkspaceTabController::changed, this, [this] {
        syncWindowTitle();
        Q_EMIT changed();
    });
}

StudyWindowApp::~StudyWindowApp()
{
    // Guards go false first, so a coroutine resumed during the teardown leaves this object alone;
    // m_closed then stops obtain() from making a controller anew for a binding that `changed`
    // wakes.
    m_lifetime.end();
    m_closed = true;
    // The screens let go of the workspace before it goes.
    m_status = QStringLiteral("closing");
    Q_EMIT changed();
    if (m_window)
        m_window->setMethodHandler({});
    if (m_tabs)
        disconnect(m_tabs.get(), nullptr, this, nullptr);
    // Users go before what they use: the workspace was given the tabs, session and assistant; the
    // assistant was built over its service, the context coordinator, the TA courses and the
    // session; the TA courses were built over the session, which therefore goes last.
    m_workspace.reset();
    m_tabs.reset();
    if (m_assistant)
        m_assistant->dispose();
    m_assistant.reset();
    if (m_assistantService)
        m_assistantService->dispose();
    m_assistantService.reset();
    m_contextCoordinator.reset();
    if (m_taCourses)
        m_taCourses->dispose();
    m_taCourses.reset();
    m_themeMode.reset();
    if (m_session)
        m_session->dispose();
    m_session.reset();
}

std::function<QCoro::Task<PreferenceStore *>()> StudyWindowApp::preferencesSource() const
{
    return window_app::preferencesSource(m_dependencies.preferences);
}

Clock &StudyWindowApp::clock() const
{
    return m_dependencies.clock ? *m_dependencies.clock : SystemClock::instance();
}

MultiWindow &StudyWindowApp::windows() const
{
    return m_dependencies.windows ? *m_dependencies.windows : MultiWindow::instance();
}

// The slot is still empty while its factory runs, so a factory may ask for other controllers but
// must not ask for its own: that would recurse.
template <typename T>
T *StudyWindowApp::obtain(std::unique_ptr<T> &slot, const StudyWindowFactories::Factory<T> &factory)
{
    return window_app::obtain(*this, m_closed, slot, factory);
}

AppSessionController *StudyWindowApp::session() { return obtain(m_session, m_factories.session); }
AppThemeModeController *StudyWindowApp::themeMode() { return obtain(m_themeMode, m_factories.themeMode); }
TaCourseController *StudyWindowApp::taCourses() { return obtain(m_taCourses, m_factories.taCourses); }
RemoteAiAssistantService *StudyWindowApp::assistantService()
{
    return obtain(m_assistantService, m_factories.assistantService);
}
AssistantContextCoordinator *StudyWindowApp::contextCoordinator()
{
    return obtain(m_contextCoordinator, m_factories.contextCoordinator);
}
// The production factory first asks for the context coordinator, the assistant service, the
// session and the TA courses and dereferences each, so none of those factories may be empty.
AiAssistantController *StudyWindowApp::assistant() { return obtain(m_assistant, m_factories.assistant); }

// Null until initialize() sets the status to "workspace"; the `changed` it then emits makes
// bindings read this again, and that read builds the workspace. Once made, it is returned whatever
// the status. It receives the tabs, session and assistant as raw pointers and does not own them.
StudyWorkspaceState *StudyWindowApp::workspaceObject()
{
    if (!m_workspace && !m_closed && m_status == u"workspace") {
        StudyWorkspaceState::Dependencies d;
        d.tabs = m_tabs.get();
        d.session = session();
        d.assistant = assistant();
        d.preferences = m_dependencies.preferences;
        d.clock = &clock();
        d.fetchTimeout = m_dependencies.fetchTimeout;
        m_workspace = std::make_unique<StudyWorkspaceState>(std::move(d));
        connect(m_workspace.get(), &StudyWorkspaceState::lastTabClosed, this, &StudyWindowApp::closeIfEmpty);
    }
    return m_workspace.get();
}

QString StudyWindowApp::windowTitle() const
{
    return studyWindowTitle(m_tabs ? m_tabs->documents() : QList<AssistantStudyDocument>());
}

bool StudyWindowApp::systemPrefersDark() const
{
    return window_app::systemPrefersDark();
}

void StudyWindowApp::syncWindowTitle()
{
    if (m_window)
        m_window->setTitle(windowTitle());
}

// QRect's right() is left() + width() - 1, hence the + 1 in both clamps. For an area of 1920 x
// 1040 at (0, 25) the size stays 1440 x 900, centring gives (240, 95), and the clamps allow 0 to
// 480 and 25 to 165, so nothing moves. An area of 900 x 600 gives a frame of that size and lowers
// the minimum to 900 x 600 too.
StudyWindowPlacement studyWindowPlacement(const QRect &available)
{
    const QSize preferred(1440, 900);
    const QSize minimum(980, 680);
    if (!available.isValid())
        return {QRect(QPoint(), preferred), minimum};
    // A smaller screen gets all it has: the tab strip and its drag band at
    // the top, and both panes, must stay reachable.
    const QSize size = preferred.boundedTo(available.size());
    QRect frame(QPoint(), size);
    frame.moveCenter(available.center());
    frame.moveLeft(std::clamp(frame.left(), available.left(), available.right() + 1 - size.width()));
    frame.moveTop(std::clamp(frame.top(), available.top(), available.bottom() + 1 - size.height()));
    return {frame, minimum.boundedTo(size)};
}

void StudyWindowApp::start()
{
    if (!m_window || m_initialization)
        return;
    m_initialization.emplace();
    AppWindow &window = *m_window;
    const QScreen *screen = QGuiApplication::primaryScreen();
    const StudyWindowPlacement placement = studyWindowPlacement(screen ? screen->availableGeometry() : QRect());
    window.setMinimumSize(placement.minimum);
    window.setFrame(placement.frame);
    syncWindowTitle();
    StudyWindowApp *const self = this;
    const Lifetime::Guard alive = m_lifetime.guard();
    // The guard is tested once, at entry. That is enough because handleWindowMethod has no
    // co_await of its own and so runs through without suspending. A co_await added there needs a
    // fresh check after it.
    window.setMethodHandler([self, alive](QString method, QVariant arguments) -> QCoro::Task<QVariant> {
        if (!alive)
            throw MultiWindowError(QStringLiteral("the study window is closing"));
        co_return co_await self->handleWindowMethod(std::move(method), std::move(arguments));
    });
    // The pictures of presentations, decoded at the size they are drawn.
    window.engine().addImageProvider(QLatin1String(StudyPptxImageProvider::kId), new StudyPptxImageProvider);
    if (window.load(kWindowUrl, {{QStringLiteral("app"), QVariant::fromValue<QObject *>(this)}},
                    [] { ZuviFonts::install(); })) {
        syncWindowTitle();
        window.show();
        // The border the system draws takes room too: once it is known, the
        // window's own area gives it up, so the whole stays on the screen.
        if (QQuickWindow *shown = window.quickWindow(); shown && !shown->frameMargins().isNull())
            window.setFrame(placement.frame.marginsRemoved(shown->frameMargins()));
        window.focus();
    }
    startDetached(initialize(*m_initialization), lcStudy, "initialize");
}

QCoro::Task<> StudyWindowApp::initialization()
{
    if (!m_initialization)
        co_return;
    // A copy in the coroutine's own frame, so the wait does not depend on this object. It
    // completes after a failure as well; status() and failureText() tell the difference.
    const AsyncOutcome<void> outcome = *m_initialization;
    co_await outcome;
}

QCoro::Task<> StudyWindowApp::initialize(AsyncOutcome<void> outcome)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    QString failure;
    bool failed = false;
    try {
        AppThemeModeController *theme = themeMode();
        AppSessionController *sessionController = session();
        // Both at once: the appearance and the saved account.
        QCoro::Task<> themeRestore = theme->restore();
        QCoro::Task<> sessionRestore = sessionController->restoreSessionIfPossible();
        // QCoro tasks start running when they are called, so both restores are under way before
        // this first wait; awaiting them in turn only collects the results.
        co_await std::move(themeRestore);
        co_await std::move(sessionRestore);
        if (alive) {
            // The user opened a document to study it with the assistant: as
            // opening the assistant page does, that turns a switched-off
            // assistant on again.
            if (AiAssistantController *controller = assistant())
                co_await controller->initialize(true);
        }
    } catch (const std::exception &error) {
        failed = true;
        failure = QString::fromUtf8(error.what());
    }
    if (alive) {
        if (failed) {
            m_status = QStringLiteral("failed");
            m_failureText = failure;
        } else {
            m_status = m_session && m_session->isLoggedIn() ? QStringLiteral("workspace") : QStringLiteral("loggedOut");
        }
        Q_EMIT changed();
    }
    // Settled after success, after failure and when the window has gone meanwhile, so waiters are
    // released on each path; `outcome` is this coroutine's own copy and needs no live object.
    outcome.setValue();
}

// An unknown method gives an invalid QVariant, which handleExternalDrop in the calling window
// tells from a real hit by requiring the Bool type.
QCoro::Task<QVariant> StudyWindowApp::handleWindowMethod(QString method, QVariant arguments)
{
    if (method == study_window_methods::containsDocument)
        co_return QVariant(m_tabs->contains(arguments.toString()));
    if (method == study_window_methods::focus) {
        if (m_window) {
            m_window->show();
            m_window->focus();
        }
        co_return QVariant(true);
    }
    if (method == study_window_methods::hitTest) {
        const QVariantMap point = arguments.toMap();
        const QVariant xv = point.value(QStringLiteral("x"));
        const QVariant yv = point.value(QStringLiteral("y"));
        if (!m_window || !xv.canConvert<double>() || !yv.canConvert<double>())
            co_return QVariant(false);
        const double x = xv.toDouble();
        const double y = yv.toDouble();
        const QRect frame = m_window->frame();
        // Only the top band of the window takes tabs, edges included: with the frame's top at y =
        // 50 and kTabBand at 96, y from 50 to 146 is a hit.
        const bool inside = x >= frame.x() && x <= frame.x() + frame.width() && y >= frame.y() && y <= frame.y() + kTabBand;
        co_return QVariant(inside);
    }
    if (method == study_window_methods::acceptDocument) {
        const QJsonObject object = QJsonObject::fromVariantMap(arguments.toMap());
        const std::optional<JsonValue> json = JsonValue::parse(QJsonDocument(object).toJson(QJsonDocument::Compact));
        // An invalid document fails the call (FormatError).
        const AssistantStudyDocument document = AssistantStudyDocument::fromJson(json.value_or(JsonValue()));
        m_tabs->add(document);
        syncWindowTitle();
        if (m_window) {
            m_window->show();
            m_window->focus();
        }
        co_return QVariant(true);
    }
    co_return QVariant();
}

void StudyWindowApp::externalDrop(const QString &key, qreal x, qreal y)
{
    const std::optional<AssistantStudyDocument> document = m_tabs->document(key);
    if (!document)
        return;
    startDetached(handleExternalDrop(*document, QPointF(x, y)), lcStudy, "handleExternalDrop");
}

// Offers the document to the other windows in turn and opens a new one when none takes it. The tab
// here is removed only after that has succeeded, so a failed move leaves it in place.
// m_dropsInFlight turns away a second drop of the same key until the first ends.
QCoro::Task<> StudyWindowApp::handleExternalDrop(AssistantStudyDocument document, QPointF position)
{
    if (m_dropsInFlight.contains(document.key))
        co_return;
    m_dropsInFlight.insert(document.key);
    const Lifetime::Guard alive = m_lifetime.guard();
    StudyWindowApp *const self = this;
    const QString key = document.key;
    // Needed on each way out, or the key would stay in the set and block later drops of this
    // document. It may run twice: removing an absent key does nothing.
    const auto finish = [alive, self, key] {
        if (alive)
            self->m_dropsInFlight.remove(key);
    };
    try {
        if (!m_window)
            throw MultiWindowError(QStringLiteral("the study window is gone"));
        const QRect frame = m_window->frame();
        // From window to screen coordinates: with the frame at (200, 100), a position of (-50, 30)
        // becomes (150, 130), which lies left of the window, so the other windows are asked. A
        // drop inside this window's own frame changes nothing.
        const QPointF drop = QPointF(frame.topLeft()) + position;
        if (drop.x() >= frame.x() && drop.x() <= frame.x() + frame.width() && drop.y() >= frame.y() &&
            drop.y() <= frame.y() + frame.height()) {
            finish();
            co_return;
        }
        MultiWindow &all = windows();
        QPointer<MultiWindow> guard(&all);
        const qint64 ownId = m_window->windowId();
        const QVariantMap point{{QStringLiteral("x"), drop.x()}, {QStringLiteral("y"), drop.y()}};
        const QVariantMap documentObject{{QStringLiteral("key"), document.key},
                                         {QStringLiteral("title"), document.title},
                                         {QStringLiteral("source_url"), document.sourceUrl}};
        for (qint64 id : all.windowIds()) {
            if (id == ownId || !guard)
                continue;
            try {
                const QVariant hit = co_await guard->invokeMethod(id, study_window_methods::hitTest, point);
                if (hit.typeId() != QMetaType::Bool || !hit.toBool() || !guard)
                    continue;
                co_await guard->invokeMethod(id, study_window_methods::acceptDocument, documentObject);
            } catch (const std::exception &) {
                // A window that throws, on the hit test or on taking the document, is passed over
                // and the next id is tried.
                continue;
            }
            if (alive) {
                self->m_tabs->remove(key);
                finish();
                self->closeIfEmpty();
            }
            co_return;
        }
        if (!guard)
            throw MultiWindowError(QStringLiteral("the windows are gone"));
        co_await StudyWindowManager::create({document}, *guard);
        if (alive) {
            self->m_tabs->remove(key);
            finish();
            self->closeIfEmpty();
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
}

void StudyWindowApp::closeIfEmpty()
{
    if (!m_tabs || m_tabs->count() != 0 || !m_window)
        return;
    // Closing destroys this object with the window: never from inside the
    // caller's own frame.
    QPointer<AppWindow> window = m_window;
    // With the window as context object, Qt discards the queued call if the window is destroyed
    // before it runs.
    QMetaObject::invokeMethod(
        window.data(),
        [window] {
            if (window)
                window->close();
        },
        Qt::QueuedConnection);
}

} // namespace velmira
