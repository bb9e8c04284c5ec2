// The main window's screen in tests, with its fixed update site.
#pragma once

#include "app/zuvi_app.h"
#include "platform/multi_window.h"
#include "support/qml_warnings.h"
#include "support/shell_session_fixture.h"

#include <QQuickItem>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>
#include <optional>

namespace velmira::test {

// An update site that never has anything new.
class QuietUpdateDriver final : public AppUpdateDriver {
public:
    AppUpdateState::Ref state() const override { return AppUpdateState::upToDate(); }
    QCoro::Task<> initialize() override { co_return; }
    QCoro::Task<AppUpdateCheckOutcome> check() override { co_return AppUpdateCheckOutcome::upToDate; }
    QCoro::Task<> openDownloadPage() override { co_return; }
    void dispose() override {}
};

// The whole main window, as the program starts it, over the fake course
// site and gateway. `prepare` sets the peers up before the application
// starts.
struct MainWindowScreen {
    ShellSessionPeers peers;
    AppLifecycle lifecycle;
    MultiWindow windows;
    std::unique_ptr<ZuviApp> app;
    AppWindow *window = nullptr;
    QQuickWindow *frame = nullptr;
    // Moves the fake clock on like real time (the session waits on it
    // between attempts), a little faster.
    QTimer ticker;

    // `adapt` may replace factories of the application (before it starts).
    explicit MainWindowScreen(std::optional<PirraAcceptanceBridgeConfig> bridge = std::nullopt,
                              const std::function<void(ShellSessionPeers &)> &prepare = {},
                              const std::function<void(ZuviAppFactories &, ShellSessionPeers &)> &adapt = {})
    {
        failOnClientQmlWarnings();
        if (prepare)
            prepare(peers);
        ticker.setInterval(10);
        QObject::connect(&ticker, &QTimer::timeout, [this] { peers.clock.advance(std::chrono::milliseconds(50)); });
        ticker.start();
        ZuviAppFactories factories = ZuviAppFactories::production();
        factories.session = [this](ZuviApp &) { return peers.makeSession(); };
        factories.update = [this](ZuviApp &) {
            return std::make_unique<AppUpdateController>(
                []() -> std::shared_ptr<AppUpdateDriver> { return std::make_shared<QuietUpdateDriver>(); },
                &peers.clock);
        };
        if (adapt)
            adapt(factories, peers);
        ZuviApp::Dependencies dependencies;
        dependencies.preferences = &peers.preferences;
        dependencies.lifecycle = &lifecycle;
        dependencies.clock = &peers.clock;
        dependencies.windows = &windows;
        dependencies.factories = factories;
        app = std::make_unique<ZuviApp>(bridge, dependencies);
        window = windows.startMainWindow({});
        app->start();
        frame = app->build(*window);
        if (!frame)
            qFatal("the frame did not load");
        frame->resize(1200, 800);
        frame->show();
        frame->requestActivate();
    }

    ~MainWindowScreen()
    {
        app.reset();
        if (window)
            window->close();
    }

    MainWindowScreen(const MainWindowScreen &) = delete;
    MainWindowScreen &operator=(const MainWindowScreen &) = delete;

    // Clicks the middle of the named item once it stands still: a page that
    // is still sliding in takes no input (the page stack ignores it during a
    // transition, which a loaded machine stretches).
    void click(const QString &name)
    {
        QQuickItem *target = item(name);
        QVERIFY2(target, qPrintable(name));
        const auto centreOf = [&] { return target->mapToScene(QPointF(target->width() / 2, target->height() / 2)); };
        QPointF centre = centreOf();
        for (int settled = 0, tries = 0; settled < 3 && tries < 100; ++tries) {
            QTest::qWait(30);
            const QPointF now = centreOf();
            settled = now == centre ? settled + 1 : 0;
            centre = now;
        }
        QTest::mouseClick(frame, Qt::LeftButton, {}, centre.toPoint());
    }

    // The item of that name in the window's visual tree (pages made by
    // loaders and the navigator hang there, not under the window's objects).
    static QQuickItem *find(QQuickItem *root, const QString &name)
    {
        if (root->objectName() == name)
            return root;
        for (QQuickItem *child : root->childItems()) {
            if (QQuickItem *found = find(child, name))
                return found;
        }
        return nullptr;
    }
    QQuickItem *item(const QString &name) const { return find(frame->contentItem(), name); }
    bool shows(const QString &name) const
    {
        QQuickItem *found = item(name);
        return found && found->isVisible();
    }
};

} // namespace velmira::test
