// Start-up of the main window: from the moment the application object is
// made until the first frame of the login screen has been drawn (nothing
// saved, so the first restore attempt ends at once). The target is well under
// a second on a desktop machine; most of the time is the first load and
// compilation of the screens' QML.
#ifndef Q_MOC_RUN
#include "app/zuvi_app.h"
#include "platform/multi_window.h"
#include "support/shell_session_fixture.h"
#include "theme/zuvi_icons.h"
#endif

#include <QElapsedTimer>
#include <QQuickItem>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AppServicesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ShellCorePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_StandInsPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ShellPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_WebPlugin)

using namespace velmira;

namespace {
QQuickItem *findItem(QQuickItem *root, const QString &name)
{
    if (root->objectName() == name)
        return root;
    for (QQuickItem *child : root->childItems()) {
        if (QQuickItem *found = findItem(child, name))
            return found;
    }
    return nullptr;
}
} // namespace

class BenchStartup : public QObject {
    Q_OBJECT

    // One start: the milliseconds until the login screen's first frame.
    static qint64 startOnce()
    {
        velmira::test::ShellSessionPeers peers;
        AppLifecycle lifecycle;
        MultiWindow windows;
        ZuviAppFactories factories = ZuviAppFactories::production();
        factories.session = [&peers](ZuviApp &) { return peers.makeSession(); };
        ZuviApp::Dependencies dependencies;
        dependencies.preferences = &peers.preferences;
        dependencies.lifecycle = &lifecycle;
        dependencies.clock = &peers.clock;
        dependencies.windows = &windows;
        dependencies.factories = factories;

        QElapsedTimer timer;
        timer.start();
        auto app = std::make_unique<ZuviApp>(std::nullopt, dependencies);
        AppWindow *window = windows.startMainWindow({});
        app->start();
        QQuickWindow *frame = app->build(*window);
        if (!frame)
            qFatal("the frame did not load");
        bool loginDrawn = false;
        QObject::connect(frame, &QQuickWindow::frameSwapped, frame, [&] {
            QQuickItem *login = findItem(frame->contentItem(), QStringLiteral("loginPage"));
            if (login && login->isVisible())
                loginDrawn = true;
        });
        frame->resize(1200, 800);
        frame->show();
        if (!QTest::qWaitFor([&] { return loginDrawn; }, 30000))
            qFatal("the login screen was never drawn");
        const qint64 elapsed = timer.elapsed();
        app.reset();
        window->close();
        return elapsed;
    }

private Q_SLOTS:
    void initTestCase() { ZuviFonts::install(); }

    void coldAndWarmStarts()
    {
        // The first start pays for loading the QML; later ones in the same
        // process find it compiled, as a second window would.
        const qint64 cold = startOnce();
        QList<qint64> warm;
        for (int i = 0; i < 5; ++i)
            warm.append(startOnce());
        std::sort(warm.begin(), warm.end());
        qInfo("start-up to the login screen's first frame: first %lld ms, then median %lld ms (min %lld, max %lld)",
              cold, warm[warm.size() / 2], warm.first(), warm.last());
    }

    void firstFrameOfTheLoginScreen()
    {
        QBENCHMARK {
            startOnce();
        }
    }
};

QTEST_MAIN(BenchStartup)
#include "bench_startup.moc"
