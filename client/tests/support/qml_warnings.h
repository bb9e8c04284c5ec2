#pragma once

#include <QCoreApplication>
#include <QRegularExpression>
#include <QString>
#include <QThread>
#include <QtTest>

namespace velmira::test {

// Whether a message comes from one of the program's own QML files: those are
// built in under a "Velmira/" module folder (qrc:/Velmira/..., or under
// qrc:/qt-project.org/imports/Velmira/...). A test's inline scene and Qt's own
// files are not the program's.
inline bool isClientQmlSource(const QString &text)
{
    static const QRegularExpression source(
        QStringLiteral(R"(^(?:qrc:|file:)?/*(?:[^\s:]*/)?Velmira/[^\s:]+\.(?:qml|js)(?::\d+)?)"));
    return source.match(text).hasMatch();
}

namespace detail {

inline QtMessageHandler &previousMessageHandler()
{
    static QtMessageHandler previous = nullptr;
    return previous;
}

inline void clientQmlWarningHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    QCoreApplication *app = QCoreApplication::instance();
    if ((type == QtWarningMsg || type == QtCriticalMsg) && app && QThread::currentThread() == app->thread() &&
        (isClientQmlSource(QString::fromUtf8(context.file)) || isClientQmlSource(message))) {
        // Qt Test's own handler, which runs next, fails the running test on
        // it, unless the test expects exactly this message (ignoreMessage).
        QTest::failOnWarning(QRegularExpression(QStringLiteral("^") + QRegularExpression::escape(message) +
                                                QStringLiteral("$")));
        if (type == QtCriticalMsg)
            QTest::qFail(qPrintable(QStringLiteral("QML error from the program's own file: ") + message), __FILE__,
                         __LINE__);
    }
    if (QtMessageHandler previous = previousMessageHandler())
        previous(type, context, message);
}

} // namespace detail

// Makes every warning that one of the program's own QML files prints (a
// binding that reads something undefined, a failed assignment, a type error)
// fail the running test. Screen tests call it before their first scene (the
// shared scene builders do); it must run inside the test run, after Qt Test
// has put its own message handler in place, and may run any number of times.
inline void failOnClientQmlWarnings()
{
    const QtMessageHandler previous = qInstallMessageHandler(detail::clientQmlWarningHandler);
    if (previous != detail::clientQmlWarningHandler)
        detail::previousMessageHandler() = previous;
}

} // namespace velmira::test
