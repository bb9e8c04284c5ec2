// A study window's program in tests, over the fake course site and gateway.
#pragma once

#include "app/study_window_app.h"
#include "core/preference_store.h"
#include "platform/multi_window.h"
#include "assistant/services/ai_assistant_service.h"
#include "study/services/study_window_manager.h"
#include "services/usage_sync_service.h"
#include "support/async_test.h"
#include "support/session_services.h"
#include "support/shell_session_fixture.h"
#include "support/test_pdf.h"

#include <QHash>
#include <QPointer>
#include <QThreadPool>
#include <QtTest>

#include <chrono>

namespace velmira::test {

inline AssistantStudyDocument document(const QString &title)
{
    return AssistantStudyDocument::forSource(title, ShellSessionPeers::kSite + QStringLiteral("/pluginfile.php/1/") + title);
}

inline QByteArray pdfOf(int pages)
{
    QStringList texts;
    for (int i = 1; i <= pages; ++i)
        texts.append(QStringLiteral("Page %1: limits and derivatives").arg(i));
    return test::makeTestPdf(texts);
}

// A study window's session and assistant over the fake course site and
// gateway of `peers`; the assistant keeps its settings in `preferences`.
inline StudyWindowFactories studyWindowFactoriesOver(ShellSessionPeers &peers, PreferenceStore &preferences)
{
    StudyWindowFactories f = StudyWindowFactories::production();
    f.session = [&peers](StudyWindowApp &) {
        return std::make_unique<AppSessionController>(
            AppSessionScope::studyWindow,
            test::sessionServicesOver({ShellSessionPeers::kSite, ShellSessionPeers::kGateway, peers.clock,
                                       peers.preferences, peers.secure, peers.mis, *peers.notifications},
                                      AppPackageInfo{.version = QStringLiteral("1.0.0"), .buildNumber = QStringLiteral("1")}));
    };
    f.assistantService = [&peers, &preferences](StudyWindowApp &) {
        RemoteAiAssistantService::Options options;
        options.baseUrl = ShellSessionPeers::kGateway;
        options.clock = &peers.clock;
        options.delay = [](std::chrono::milliseconds) -> QCoro::Task<> { co_return; };
        return std::make_unique<RemoteAiAssistantService>(
            peers.secure, preferences, [] { return AppPackageInfo{.version = QStringLiteral("1.0.0")}; }, std::move(options));
    };
    return f;
}

// The study application for a window the multi-window layer opened, over
// the peers' fake course site and gateway, as the program's entry starts it;
// null when the window's arguments name no documents.
inline StudyWindowApp *startStudyWindowApp(AppWindow &window, MultiWindow &windows, ShellSessionPeers &peers,
                                           PreferenceStore &preferences,
                                           std::optional<std::chrono::milliseconds> fetchTimeout = std::nullopt)
{
    const auto documents = StudyWindowManager::decodeDocuments(window.arguments());
    if (!documents)
        return nullptr;
    StudyWindowApp::Dependencies d;
    d.preferences = &preferences;
    d.windows = &windows;
    d.clock = &peers.clock;
    d.factories = studyWindowFactoriesOver(peers, preferences);
    if (fetchTimeout)
        d.fetchTimeout = *fetchTimeout;
    auto *app = new StudyWindowApp(window, *documents, std::move(d));
    window.adopt(app);
    app->start();
    return app;
}

// The program as far as study windows go: real windows of one process, each
// running a study window's application over the fake course site and gateway,
// all with the program's one preference store.
struct Program {
    ShellSessionPeers peers;
    PreferenceStore *store = &peers.preferences;
    MultiWindow windows;
    std::chrono::milliseconds fetchTimeout{2000};
    QHash<qint64, QPointer<StudyWindowApp>> apps;

    Program(PreferenceStore *preferences = nullptr)
    {
        if (preferences)
            store = preferences;
        peers.saveAccount(ShellSessionPeers::kUser, ShellSessionPeers::kPassword);
        setConsent(true);
        windows.setEntry([this](AppWindow &window, const QStringList &) {
            if (StudyWindowApp *app = startStudyWindowApp(window, windows, peers, *store, fetchTimeout))
                apps.insert(window.windowId(), app);
        });
        windows.startMainWindow({});
    }

    ~Program()
    {
        // The windows go first, and what they still had on its way (a
        // history prepared off the UI thread, then written) ends before the
        // store it writes to does: another test's store could take its place.
        for (AppWindow *window : studyWindows())
            window->close();
        for (int round = 0; round < 5; ++round) {
            QThreadPool::globalInstance()->waitForDone();
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
    }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    static QString consentKey()
    {
        return SharedPreferencesAiAssistantConsentStore::keyFor(schoolEmailForUsername(ShellSessionPeers::kUser));
    }
    void setConsent(bool on) { store->setBool(consentKey(), on); }
    std::optional<bool> consent() const { return store->getBool(consentKey()); }

    StudyWindowFactories factories() { return studyWindowFactoriesOver(peers, *store); }

    void serveCopy(const AssistantStudyDocument &doc, const QByteArray &bytes, const QByteArray &type)
    {
        peers.gateway.studyDocuments().insert(doc.key, {bytes, type, doc.title.toUtf8()});
    }

    AppWindow *open(QList<AssistantStudyDocument> docs, QRect frame = {})
    {
        AppWindow *window = awaitTask(StudyWindowManager::create(std::move(docs), windows));
        if (window && frame.isValid())
            window->setFrame(frame);
        return window;
    }

    StudyWindowApp *appOf(AppWindow *window) const
    {
        return window ? apps.value(window->windowId()).data() : nullptr;
    }

    QList<AppWindow *> studyWindows() const
    {
        QList<AppWindow *> list;
        for (qint64 id : windows.windowIds()) {
            AppWindow *w = windows.window(id);
            if (w && !w->isMainWindow())
                list.append(w);
        }
        return list;
    }

    // The runtime of a document once its pane is showing the viewer.
    StudyDocumentRuntime *readyRuntime(AppWindow *window, const QString &key)
    {
        StudyWindowApp *app = appOf(window);
        if (!app)
            return nullptr;
        awaitTask(app->initialization());
        StudyWorkspaceState *workspace = app->workspaceObject();
        if (!workspace)
            return nullptr;
        StudyDocumentRuntime *runtime = workspace->runtimeFor(key);
        if (!runtime || !QTest::qWaitFor([runtime] { return runtime->hasCurrentPage(); }, 45000)) {
            qWarning() << "not ready:" << (runtime ? runtime->preparationFailure() : QStringLiteral("no runtime"));
            return nullptr;
        }
        return runtime;
    }
};

} // namespace velmira::test
