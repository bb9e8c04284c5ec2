#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <memory>

#include "support/qml_warnings.h"

namespace velmira::test {

// A window built from inline QML for an offscreen screen test. The QML
// modules the scene imports must be linked into the test and imported with
// Q_IMPORT_QML_PLUGIN.
struct QmlScene {
    std::unique_ptr<QQmlEngine> engine;
    std::unique_ptr<QQuickWindow> window;

    QmlScene() = default;
    QmlScene(QmlScene &&) = default;
    // The old window goes before the old engine: its bindings would
    // otherwise run once more against an engine that is gone.
    QmlScene &operator=(QmlScene &&other) noexcept
    {
        window.reset();
        engine = std::move(other.engine);
        window = std::move(other.window);
        return *this;
    }

    explicit operator bool() const { return window != nullptr; }

    QQuickItem *item(const QString &name) const { return window->findChild<QQuickItem *>(name); }
    QObject *object(const QString &name) const { return window->findChild<QObject *>(name); }

    // Every item of that name, found through the object tree and the visual
    // tree (a Repeater's delegates are only in the latter).
    QList<QQuickItem *> items(const QString &name) const
    {
        QList<QQuickItem *> found = window->findChildren<QQuickItem *>(name);
        QList<QQuickItem *> pending{window->contentItem()};
        while (!pending.isEmpty()) {
            QQuickItem *current = pending.takeLast();
            if (current->objectName() == name && !found.contains(current))
                found.append(current);
            pending.append(current->childItems());
        }
        return found;
    }

    // The named item that is shown at the moment, or null.
    QQuickItem *visibleItem(const QString &name) const
    {
        for (QQuickItem *candidate : items(name)) {
            if (candidate->isVisible() && candidate->window())
                return candidate;
        }
        return nullptr;
    }

    // Clicks the middle of an item.
    void click(QQuickItem *target) const
    {
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window.get(), Qt::LeftButton, {}, centre.toPoint());
    }

    // Writes the window's picture to VELMIRA_TEST_OUTPUT (or the temporary
    // folder) under `fileName`; returns the path, or "" on failure. Canvas
    // items paint only after a few frames, so those are waited for first.
    QString screenshot(const QString &fileName) const
    {
        QSignalSpy frames(window.get(), &QQuickWindow::frameSwapped);
        window->update();
        QDeadlineTimer deadline(5000);
        while (frames.count() < 3 && !deadline.hasExpired()) {
            window->update();
            QTest::qWait(20);
        }
        const QImage image = window->grabWindow();
        const QString folder = qEnvironmentVariable("VELMIRA_TEST_OUTPUT", QDir::tempPath());
        if (image.isNull() || !QDir().mkpath(folder))
            return QString();
        const QString path = QDir(folder).filePath(fileName);
        return image.save(path) ? path : QString();
    }
};

// Grabbing offscreen windows needs the software renderer: call once before
// the first scene. From here on a warning of the program's own QML fails the
// test.
inline void useSoftwareRendering()
{
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    failOnClientQmlWarnings();
}

// The root object of `qml` must be a Window; it is shown and exposed.
// `prepare` gets the engine before anything is made in it (image providers
// must be there before the first image asks for them).
inline QmlScene makeQmlScene(const QByteArray &qml, const QVariantMap &properties = {},
                             const std::function<void(QQmlEngine &)> &prepare = {})
{
    failOnClientQmlWarnings();
    QmlScene scene;
    scene.engine = std::make_unique<QQmlEngine>();
    if (prepare)
        prepare(*scene.engine);
    QQmlComponent component(scene.engine.get());
    component.setData(qml, QUrl::fromLocalFile(QDir::temp().filePath(QStringLiteral("velmira_scene.qml"))));
    QDeadlineTimer deadline(10000);
    while (component.isLoading() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (!component.isReady()) {
        qWarning() << component.errors();
        return scene;
    }
    scene.window.reset(qobject_cast<QQuickWindow *>(component.createWithInitialProperties(properties)));
    if (scene.window) {
        scene.window->show();
        if (!QTest::qWaitForWindowExposed(scene.window.get()))
            qWarning("window not exposed");
    }
    return scene;
}

} // namespace velmira::test
