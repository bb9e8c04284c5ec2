/*
 * Runs the windows of the process: MultiWindow maps ids to AppWindow objects, and an AppWindow
 * holds an engine, a root window and adopted objects until close() tears them down. Opening a
 * window and running its entry are separate steps, which leaves room to preload the main window's
 * QML in between. Calls between windows go through invokeMethod(), which waits for a later turn of
 * the event loop, looks up the target and hands over to its dispatch(). Windows can vanish during
 * such a wait, so createWindow() and invokeMethod() check again after resuming.
 */
#include "platform/multi_window.h"

#include "core/async_outcome.h"
#include "core/logging.h"
#include "platform/process_memory.h"

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>

namespace velmira {

namespace {

// Completes at a later turn of the event loop.
QCoro::Task<> nextTurn(QObject *context)
{
    AsyncOutcome<void> turn;
    QTimer::singleShot(0, context, [turn]() mutable { turn.setValue(); });
    co_await turn;
}

} // namespace

AppWindow::AppWindow(qint64 id, QString arguments, QObject *parent)
    : QObject(parent), m_id(id), m_arguments(std::move(arguments))
{
}

QQmlEngine &AppWindow::engine()
{
    if (!m_engine) {
        m_engine = std::make_unique<QQmlEngine>();
        // The program's QML modules are built in, under qrc:/<module path>.
        m_engine->addImportPath(QStringLiteral("qrc:/"));
    }
    return *m_engine;
}

QQuickWindow *AppWindow::load(const QUrl &url, const QVariantMap &initialProperties,
                              const std::function<void()> &beforeCreate)
{
    if (m_closed)
        return nullptr;
    // Built before the preloaded component is released, so a load of the same URL can join that
    // work instead of starting over.
    QQmlComponent component(&engine(), url, QQmlComponent::PreferSynchronous);
    m_preloaded.reset();
    if (component.isError()) {
        qCWarning(lcApp).noquote() << "velmira: window" << m_id << "could not load" << url.toString() << component.errorString();
        return nullptr;
    }
    if (beforeCreate)
        beforeCreate();
    QObject *root = component.createWithInitialProperties(initialProperties);
    if (!root) {
        qCWarning(lcApp).noquote() << "velmira: window" << m_id << "could not create" << url.toString()
                             << component.errorString();
        return nullptr;
    }
    auto *window = qobject_cast<QQuickWindow *>(root);
    if (!window) {
        qCWarning(lcApp).noquote() << "velmira: the root of" << url.toString() << "is not a window";
        delete root;
        return nullptr;
    }
    // load() and close() delete the window themselves, so the engine's garbage collector must not
    // claim it.
    QQmlEngine::setObjectOwnership(window, QQmlEngine::CppOwnership);
    // A second load() replaces the window of the first.
    delete m_window.data();
    m_window = window;
    if (!m_title.isEmpty())
        window->setTitle(m_title);
    if (m_minimumSize.isValid())
        window->setMinimumSize(m_minimumSize);
    // A remembered frame wins over a remembered size, whichever was set last: with a frame of
    // 640x480 and a size of 800x600 the window opens at 640x480.
    if (m_frame.isValid())
        window->setGeometry(m_frame);
    else if (m_size.isValid())
        window->resize(m_size);
    window->installEventFilter(this);
    return window;
}

void AppWindow::preload(const QUrl &url)
{
    if (m_closed || m_window)
        return;
    m_preloaded = std::make_unique<QQmlComponent>(&engine(), url, QQmlComponent::Asynchronous);
}

QCoro::Task<> AppWindow::preloaded()
{
    QQmlComponent *component = m_preloaded.get();
    if (!component || !component->isLoading())
        co_return;
    // Resumed from the event loop, never inside the component's own signal:
    // what follows may destroy the component (load() does), and a window
    // closed meanwhile destroys it with the window.
    AsyncOutcome<void> ready;
    // May be posted twice, once for the finished status and once when load() then destroys the
    // component; the isSettled() check makes the second run do nothing.
    const auto settleLater = [ready] {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [ready]() mutable {
                if (!ready.isSettled())
                    ready.setValue();
            },
            Qt::QueuedConnection);
    };
    connect(component, &QQmlComponent::statusChanged, component, [settleLater](QQmlComponent::Status status) {
        if (status != QQmlComponent::Loading)
            settleLater();
    });
    // Wakes the waiter when the component is destroyed while still loading, by close() or by
    // another preload(). The context is the application because the component is the object going
    // away.
    connect(component, &QObject::destroyed, QCoreApplication::instance(), settleLater);
    co_await ready;
}

bool AppWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_window && event->type() == QEvent::Close) {
        // Closing the window by its frame ends the window; the rest runs
        // after the platform finished its close event.
        QTimer::singleShot(0, this, [this]() { close(); });
    }
    return QObject::eventFilter(watched, event);
}

void AppWindow::setTitle(const QString &title)
{
    m_title = title;
    if (m_window)
        m_window->setTitle(title);
}

void AppWindow::setSize(QSize size)
{
    m_size = size;
    if (m_window)
        m_window->resize(size);
}

void AppWindow::setMinimumSize(QSize size)
{
    m_minimumSize = size;
    if (m_window)
        m_window->setMinimumSize(size);
}

void AppWindow::setFrame(QRect frame)
{
    m_frame = frame;
    if (m_window)
        m_window->setGeometry(frame);
}

QRect AppWindow::frame() const
{
    if (m_window)
        return m_window->geometry();
    // Without a window the answer comes from the remembered values: a size of 800x600 alone gives
    // a rectangle at 0,0 of that size, and nothing set gives an invalid one.
    return m_frame.isValid() ? m_frame : QRect(QPoint(), m_size);
}

void AppWindow::show()
{
    if (m_window)
        m_window->show();
}

void AppWindow::focus()
{
    if (!m_window)
        return;
    m_window->show();
    m_window->raise();
    m_window->requestActivate();
}

void AppWindow::adopt(QObject *object)
{
    if (object)
        m_owned.append(object);
}

void AppWindow::close()
{
    if (m_closed)
        return;
    // Set before the signal and the deletions, so a close() from code they run returns at once and
    // load() refuses to build new content.
    m_closed = true;
    m_handler = {};
    Q_EMIT aboutToClose();
    // The application objects go first: they dispose their controllers after
    // the screens that listen to them are gone.
    for (auto it = m_owned.crbegin(); it != m_owned.crend(); ++it)
        delete it->data();
    m_owned.clear();
    delete m_window.data();
    // The component and the window belong to the engine's world, so both go before the engine
    // does.
    m_preloaded.reset();
    m_engine.reset();
    Q_EMIT closed();
    // Deferred because close() may be running inside a call from this object's own signals or
    // methods.
    deleteLater();
}

QCoro::Task<QVariant> AppWindow::dispatch(QString method, QVariant arguments)
{
    if (m_closed || !m_handler)
        throw MultiWindowError(QStringLiteral("window %1 has no handler for %2").arg(m_id).arg(method));
    // Keep the handler alive even when the window closes while it runs.
    const MethodHandler handler = m_handler;
    co_return co_await handler(std::move(method), std::move(arguments));
}

MultiWindow::MultiWindow(QObject *parent) : QObject(parent) {}

MultiWindow::~MultiWindow()
{
    // Iterates over a copy, because close() emits closed() and the handler connected in open()
    // removes the id from m_windows.
    const auto windows = m_windows;
    for (const QPointer<AppWindow> &window : windows) {
        if (window) {
            window->close();
            // Deleted at once instead of waiting for the deleteLater() in close(), as the event
            // loop may not run again.
            delete window.data();
        }
    }
}

MultiWindow &MultiWindow::instance()
{
    // The application object is the parent and ends the windows with it, so the first call must
    // come after that object exists.
    static auto *windows = new MultiWindow(QCoreApplication::instance());
    return *windows;
}

AppWindow *MultiWindow::open(qint64 id, const QString &arguments)
{
    auto *window = new AppWindow(id, arguments, this);
    m_windows.insert(id, window);
    connect(window, &AppWindow::closed, this, [this, id]() {
        m_windows.remove(id);
        Q_EMIT windowClosed(id);
        // Once the window object itself is gone too, what its engine,
        // scene and documents used goes back to the system.
        QTimer::singleShot(250, this, [] { releaseFreedMemory(); });
    });
    Q_EMIT windowOpened(id);
    return window;
}

AppWindow *MultiWindow::startMainWindow(const QStringList &processArguments)
{
    AppWindow *main = window(0);
    if (!main)
        main = open(0, QString());
    if (m_mainStarted)
        return main;
    // Set before the entry runs, so a nested call just returns the window. The entry must be
    // registered by now, since a later setEntry() does not run it for this window.
    m_mainStarted = true;
    if (m_entry)
        m_entry(*main, processArguments);
    return main;
}

AppWindow *MultiWindow::preloadMainWindow(const QUrl &url)
{
    AppWindow *main = window(0);
    if (!main)
        main = open(0, QString());
    // Once the main window has started this only returns it, opening it if needed, and preloads
    // nothing.
    if (!m_mainStarted)
        main->preload(url);
    return main;
}

QCoro::Task<AppWindow *> MultiWindow::createWindow(QString arguments)
{
    // Ids count up from 1 and are not reused, so an old id cannot reach a newer window.
    const qint64 id = m_nextId++;
    QPointer<AppWindow> created = open(id, arguments);
    // The guard covers this MultiWindow and the QPointer covers the window; either may be
    // destroyed during the wait, and members may be touched only after both are checked.
    const Lifetime::Guard alive = m_lifetime.guard();
    co_await nextTurn(this);
    if (!alive || !created || created->isClosed())
        throw MultiWindowError(QStringLiteral("window %1 closed while it was being created").arg(id));
    if (m_entry)
        m_entry(*created, {QStringLiteral("multi_window"), QString::number(id), arguments});
    co_return created.data();
}

QList<qint64> MultiWindow::windowIds() const
{
    QList<qint64> ids;
    // QMap iterates in ascending key order, which puts 0 first and the rest in the order they were
    // created.
    for (auto it = m_windows.cbegin(); it != m_windows.cend(); ++it) {
        if (it.value() && !it.value()->isClosed())
            ids.append(it.key());
    }
    return ids;
}

AppWindow *MultiWindow::window(qint64 id) const
{
    const QPointer<AppWindow> window = m_windows.value(id);
    // A closing window stays in the map until it emits closed(), so code run by aboutToClose()
    // already gets nullptr here.
    return window && !window->isClosed() ? window.data() : nullptr;
}

QCoro::Task<QVariant> MultiWindow::invokeMethod(qint64 id, QString method, QVariant arguments)
{
    const Lifetime::Guard alive = m_lifetime.guard();
    co_await nextTurn(this);
    if (!alive)
        throw MultiWindowError(QStringLiteral("the windows are gone"));
    // Looked up after the wait, so a window closed in the meantime is reported as not open instead
    // of being called.
    AppWindow *target = window(id);
    if (!target)
        throw MultiWindowError(QStringLiteral("window %1 is not open").arg(id));
    co_return co_await target->dispatch(std::move(method), std::move(arguments));
}

} // namespace velmira
