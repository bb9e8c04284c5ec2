// This process's windows, each with its own QML engine, and the calls between them.
#pragma once

#include "core/lifetime.h"

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <stdexcept>

namespace velmira {

// A call between windows that could not be delivered or was not answered: the
// window is gone, or it has no handler for the method.
class MultiWindowError : public std::runtime_error {
public:
    explicit MultiWindowError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// One window of this program. Every window has its own QML engine and its own
// application object; windows share nothing but the process. The main window
// has id 0 and an empty argument string; a window created with createWindow
// carries the argument string it was created with.
class AppWindow : public QObject {
    Q_OBJECT
public:
    // Answers the named methods other windows call on this one.
    using MethodHandler = std::function<QCoro::Task<QVariant>(QString method, QVariant arguments)>;

    qint64 windowId() const { return m_id; }
    const QString &arguments() const { return m_arguments; }
    bool isMainWindow() const { return m_id == 0; }

    // The window's engine, created on first use and destroyed with the window.
    QQmlEngine &engine();
    // Creates the window's root object from a QML file and shows nothing yet.
    // The root must be a Window; the window's frame operations act on it.
    // Returns nullptr (with the errors logged) when the file does not load.
    // `beforeCreate` runs once the file and its types are compiled, before
    // the first object exists.
    QQuickWindow *load(const QUrl &url, const QVariantMap &initialProperties = {},
                       const std::function<void()> &beforeCreate = {});
    // Starts reading `url` and every type it uses on the engine's loader
    // thread and returns at once: a later load() of it finds the work done
    // or under way, and this thread is free meanwhile.
    void preload(const QUrl &url);
    // Completes once what preload() started has been read and compiled (or
    // failed; load() then reports why), at once when nothing is under way.
    // Meanwhile this thread's event loop runs, unlike in a load() that finds
    // the work under way and waits for the loader thread.
    QCoro::Task<> preloaded();
    // Whether what preload() started is still being read or compiled.
    bool isPreloading() const { return m_preloaded && m_preloaded->isLoading(); }
    QQuickWindow *quickWindow() const { return m_window.data(); }

    void setMethodHandler(MethodHandler handler) { m_handler = std::move(handler); }

    // Frame operations; before a root is loaded they are remembered and
    // applied to it once it is.
    void setTitle(const QString &title);
    void setSize(QSize size);
    void setMinimumSize(QSize size);
    void setFrame(QRect frame);
    QRect frame() const;
    void show();
    void focus();
    // Destroys the window's content and engine; its application object goes
    // with it (it is owned by the window). Later calls do nothing.
    void close();
    bool isClosed() const { return m_closed; }

    // Takes ownership of `object` (the window's application object); it is
    // destroyed when the window closes, before the engine.
    void adopt(QObject *object);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

Q_SIGNALS:
    // Before anything of the window is destroyed.
    void aboutToClose();
    void closed();

private:
    friend class MultiWindow;
    AppWindow(qint64 id, QString arguments, QObject *parent);
    QCoro::Task<QVariant> dispatch(QString method, QVariant arguments);

    qint64 m_id;
    QString m_arguments;
    std::unique_ptr<QQmlEngine> m_engine;
    std::unique_ptr<QQmlComponent> m_preloaded;
    QPointer<QQuickWindow> m_window;
    QList<QPointer<QObject>> m_owned;
    MethodHandler m_handler;
    QString m_title;
    QSize m_size;
    QSize m_minimumSize;
    QRect m_frame;
    bool m_closed = false;
};

// The windows of this process. The program's entry registers one function
// that starts a window's application; it runs for the main window and for
// every window created later, each time with that window and its command
// line (the process's for the main window; "multi_window", the id and the
// argument string for the others).
class MultiWindow : public QObject {
    Q_OBJECT
public:
    using WindowEntry = std::function<void(AppWindow &window, const QStringList &arguments)>;

    explicit MultiWindow(QObject *parent = nullptr);
    ~MultiWindow() override;

    static MultiWindow &instance();

    void setEntry(WindowEntry entry) { m_entry = std::move(entry); }

    // Opens window 0 and runs the entry for it now (once).
    AppWindow *startMainWindow(const QStringList &processArguments);
    // Opens window 0 without running its entry yet and has it preload `url`
    // (see AppWindow::preload); startMainWindow runs the entry later.
    AppWindow *preloadMainWindow(const QUrl &url);

    // A new window whose entry runs at the next turn of the event loop, so
    // the caller is never re-entered by the new window's start.
    QCoro::Task<AppWindow *> createWindow(QString arguments);

    // The ids of the open windows, main window first, then in creation order.
    QList<qint64> windowIds() const;
    AppWindow *window(qint64 id) const;

    // Calls `method` on window `id`, queued behind the current event; fails
    // with MultiWindowError when that window is closed or has no handler,
    // and with the handler's own failure otherwise.
    QCoro::Task<QVariant> invokeMethod(qint64 id, QString method, QVariant arguments = {});

Q_SIGNALS:
    void windowOpened(qint64 id);
    void windowClosed(qint64 id);

private:
    AppWindow *open(qint64 id, const QString &arguments);

    WindowEntry m_entry;
    QMap<qint64, QPointer<AppWindow>> m_windows;
    qint64 m_nextId = 1;
    bool m_mainStarted = false;
    Lifetime m_lifetime;
};

} // namespace velmira
