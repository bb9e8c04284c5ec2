#pragma once

#include "support/process_status.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>

#include <cstdio>
#include <functional>

namespace velmira::test {


// The named item of a window's visual tree, or null.
inline QQuickItem *findItem(QQuickItem *root, const QString &name)
{
    if (root->objectName() == name)
        return root;
    for (QQuickItem *child : root->childItems()) {
        if (QQuickItem *found = findItem(child, name))
            return found;
    }
    return nullptr;
}

// Watches every Qt Quick window the process shows; after each frame it asks
// `ready`, and the first time that holds it prints one line,
// "first-frame-ms=<since start> peak-kib=<VmHWM> rss-kib=<VmRSS>", to
// standard output and hands the window to `then` (by default the process
// quits). A separate process reads the line.
class FirstFrameProbe : public QObject {
public:
    FirstFrameProbe(QElapsedTimer sinceStart, std::function<bool(QQuickWindow &)> ready,
                    std::function<void(QQuickWindow &)> then = {})
        : m_sinceStart(sinceStart), m_ready(std::move(ready)), m_then(std::move(then))
    {
        QCoreApplication::instance()->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show || event->type() == QEvent::Expose) {
            auto *window = qobject_cast<QQuickWindow *>(watched);
            if (window && !m_watched.contains(window)) {
                m_watched.insert(window);
                connect(window, &QQuickWindow::frameSwapped, this, [this, window] { frameDrawn(*window); });
            }
        }
        return false;
    }

private:
    void frameDrawn(QQuickWindow &window)
    {
        if (m_reported || !m_ready(window))
            return;
        m_reported = true;
        std::printf("first-frame-ms=%lld peak-kib=%lld rss-kib=%lld\n", static_cast<long long>(m_sinceStart.elapsed()),
                    static_cast<long long>(processMemoryKib("VmHWM")),
                    static_cast<long long>(processMemoryKib("VmRSS")));
        std::fflush(stdout);
        if (m_then)
            m_then(window);
        else
            QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::exit(0); },
                                      Qt::QueuedConnection);
    }

    QElapsedTimer m_sinceStart;
    std::function<bool(QQuickWindow &)> m_ready;
    std::function<void(QQuickWindow &)> m_then;
    QSet<QQuickWindow *> m_watched;
    bool m_reported = false;
};

} // namespace velmira::test
