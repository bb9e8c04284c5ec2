#pragma once

#include "core/lifetime.h"
#include "state/app_update_controller.h"

#ifndef Q_MOC_RUN
#include <QCoro/QCoroQmlTask>
#include <QCoro/QCoroTask>
#endif
#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

namespace QCoro {
struct QmlTask;
}

namespace velmira {

// What one opening of the "软件更新" modal shows, following the controller
// while the modal is open, and its two actions.
class AppUpdateModalModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by showAppUpdateModal.")
    Q_PROPERTY(QString installedVersionLabel READ installedVersionLabel CONSTANT)
    Q_PROPERTY(bool hasRelease READ hasRelease NOTIFY changed)
    Q_PROPERTY(QString versionLabel READ versionLabel NOTIFY changed)
    Q_PROPERTY(QStringList releaseNotes READ releaseNotes NOTIFY changed)
    // "checking", "available", "upToDate", "checkFailed", "openFailed" or ""
    // (no status line).
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    // "available" (稍后, 前往官网下载), "failed" (重试) or "" (no buttons).
    Q_PROPERTY(QString actionSet READ actionSet NOTIFY changed)

public:
    // `installedVersionLabel` is trimmed; empty leaves the version row's
    // first half out.
    AppUpdateModalModel(AppUpdateController *controller, const QString &installedVersionLabel,
                        QObject *parent = nullptr);

    QString installedVersionLabel() const { return m_installedVersionLabel; }
    bool hasRelease() const { return shownRelease().has_value(); }
    QString versionLabel() const;
    QStringList releaseNotes() const;
    QString status() const;
    QString statusText() const;
    QString actionSet() const;

    // The state's release while it has one, else the one it had at opening.
    std::optional<AppUpdateRelease> shownRelease() const;

    // "前往官网下载", and "重试" after a failed opening: closeRequested()
    // once the page opened.
    Q_INVOKABLE void openWebsite();
    // "重试": a manual check after a failed check, else openWebsite().
    Q_INVOKABLE void retry();

Q_SIGNALS:
    void changed();
    void closeRequested();

private:
    QCoro::Task<> runOpenWebsite();

    QPointer<AppUpdateController> m_controller;
    QString m_installedVersionLabel;
    std::optional<AppUpdateRelease> m_openingRelease;
    Lifetime m_lifetime;
};

// Opens the "软件更新" modal (an adaptive modal, 620 high, 520 wide as a
// dialog) over `context`; completes when it closes. The user page passes the
// installed version's label; the automatic prompt passes none.
QCoro::Task<> showAppUpdateModal(QQuickItem *context, AppUpdateController *controller,
                                 QString installedVersionLabel = QString());

// The same from QML: AppUpdateModal.show(item, controller, label).then(...)
class AppUpdateModal : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    explicit AppUpdateModal(QObject *parent = nullptr) : QObject(parent) {}
    Q_INVOKABLE QCoro::QmlTask show(QQuickItem *context, velmira::AppUpdateController *controller,
                                    const QString &installedVersionLabel = QString());
};

// Placed above every page; shows nothing itself. When an automatic check
// finds a release this listener has not offered yet, it opens the modal once,
// after the current frame, under the item the context provider returns (or
// under itself when the provider gives none).
class AppUpdatePromptListener : public QQuickItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(velmira::AppUpdateController *controller READ controller WRITE setController NOTIFY controllerChanged)
    // A function returning the Item to open the prompt under, or null.
    Q_PROPERTY(QJSValue contextProvider READ contextProvider WRITE setContextProvider NOTIFY contextProviderChanged)
    Q_PROPERTY(QString lastPromptedLabel READ lastPromptedLabel NOTIFY promptChanged)
    Q_PROPERTY(bool promptPending READ promptPending NOTIFY promptChanged)

public:
    using ModalOpener = std::function<QCoro::Task<>(QQuickItem *context, AppUpdateController *controller)>;

    explicit AppUpdatePromptListener(QQuickItem *parent = nullptr);

    AppUpdateController *controller() const { return m_controller; }
    void setController(AppUpdateController *controller);
    QJSValue contextProvider() const { return m_contextProvider; }
    void setContextProvider(const QJSValue &provider);
    // For C++ owners; takes precedence over the QML provider.
    void setContextFunction(std::function<QQuickItem *()> provider) { m_contextFunction = std::move(provider); }
    // Replaces showAppUpdateModal, for tests of the prompt rules.
    void setModalOpener(ModalOpener opener) { m_modalOpener = std::move(opener); }

    QString lastPromptedLabel() const { return m_lastPromptedLabel; }
    bool promptPending() const { return m_pendingToken != 0; }

Q_SIGNALS:
    void controllerChanged();
    void contextProviderChanged();
    void promptChanged();

private:
    void considerPrompt();
    void showAfterFrame(quint64 token);
    QQuickItem *promptContext();
    QCoro::Task<> runPrompt(quint64 token, QQuickItem *context);

    QPointer<AppUpdateController> m_controller;
    QMetaObject::Connection m_controllerConnection;
    QJSValue m_contextProvider;
    std::function<QQuickItem *()> m_contextFunction;
    ModalOpener m_modalOpener;
    QString m_lastPromptedLabel;
    quint64 m_pendingToken = 0;
    quint64 m_nextToken = 0;
    Lifetime m_lifetime;
};

} // namespace velmira
