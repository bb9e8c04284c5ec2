#pragma once

#include "core/lifetime.h"
#include "pages/compose_mail_page.h"
#include "pages/mail_avatar_portraits.h"
#include "pages/mail_detail_page.h"
#include "pages/mail_page.h"

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include <QObject>
#include <QPointer>
#include <QQmlComponent>
#include <QQuickItem>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <memory>

class QJSEngine;
class QQmlEngine;

namespace velmira {

class AppSessionController;
class NavigatorRoute;
class MailAssistantIntentController;

// The screens' side of the mail pages: toasts, dialogs and navigation go
// through the page's own item. Shared by the three controllers below.
class MailScreenHostBase {
public:
    virtual ~MailScreenHostBase() = default;
    void toastFrom(QQuickItem *item, const QString &text, const QString &kind = {}) const;
    // Shows `dialog` (which reads dialogModel()) as an adaptive modal.
    QCoro::Task<bool> confirmFrom(QQuickItem *item, QQmlComponent *dialog, MailConfirmation question);
    const QVariantMap &dialogModel() const { return m_dialog; }

protected:
    virtual void dialogModelChanged() = 0;

private:
    QVariantMap m_dialog;
};

class ComposeMailController;
class MailDetailController;

// What the mail screens' QML asks of the rules: sender avatars.
class MailScreens : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    explicit MailScreens(QObject *parent = nullptr) : QObject(parent) {}
    // {accent, foreground, badgeText, label, icon, code, brand} of a sender
    // for the light or dark theme.
    Q_INVOKABLE QVariantMap avatar(const QString &sender, bool dark) const;
};

// The mail tab's page item: makes the page state with the session's
// credentials and a mail service of its own, and shows the detail and
// compose screens on the window's navigator.
class MailPageController : public QObject, public MailPageHost, private MailScreenHostBase {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject *session MEMBER m_session NOTIFY inputsChanged)
    Q_PROPERTY(QObject *mailIntents MEMBER m_mailIntents NOTIFY inputsChanged)
    Q_PROPERTY(QQuickItem *pageItem MEMBER m_pageItem NOTIFY inputsChanged)
    Q_PROPERTY(QQmlComponent *dialogComponent MEMBER m_dialogComponent NOTIFY inputsChanged)
    Q_PROPERTY(QObject *contextCoordinator READ contextCoordinator WRITE setContextCoordinator NOTIFY inputsChanged)
    Q_PROPERTY(QObject *assistantOpener MEMBER m_assistantOpener NOTIFY inputsChanged)
    Q_PROPERTY(QObject *mailRadarCoordinator MEMBER m_radarCoordinator NOTIFY inputsChanged)
    // The shell's environment: its lifecycle's returns to the foreground
    // scan the radar (none: the system's lifecycle).
    Q_PROPERTY(QObject *environment MEMBER m_environment NOTIFY inputsChanged)
    // Sender portraits, shared with the detail and compose screens it opens.
    Q_PROPERTY(velmira::MailAvatarPortraits *portraits READ portraits CONSTANT)
    Q_PROPERTY(velmira::MailPageState *state READ state NOTIFY stateChanged)
    Q_PROPERTY(QVariantMap dialog READ dialogModel NOTIFY dialogChanged)

public:
    explicit MailPageController(QObject *parent = nullptr);
    ~MailPageController() override;

    MailPageState *state() const { return m_state.get(); }
    MailAvatarPortraits *portraits() const { return m_portraits; }
    QObject *contextCoordinator() const { return m_coordinator; }
    void setContextCoordinator(QObject *coordinator);

    // Builds the state once the page's inputs are in; nothing before.
    Q_INVOKABLE void start();
    // The radar view's callbacks, by item key: the item's inbox mail in the
    // detail screen, and a reply to it (read without marking it seen); a
    // reply that cannot be prepared toasts "无法准备回复邮件".
    Q_INVOKABLE void openRadarItem(const QString &key);
    Q_INVOKABLE void replyToRadarItem(const QString &key);

    // Replaces the session's mail credentials (tests without a session).
    static void setCredentialsSourceForTesting(MailPageState::CredentialsSource source);

    void toast(const QString &text) override { toastFrom(m_pageItem, text); }
    QCoro::Task<bool> confirm(MailConfirmation question) override;
    QCoro::Task<> openCompose(MailComposeRequest request) override;
    QCoro::Task<> openDetail(MailDetailRequest request) override;
    void afterFrame(std::function<void()> callback) override;

Q_SIGNALS:
    void inputsChanged();
    void stateChanged();
    void dialogChanged();

protected:
    void dialogModelChanged() override { Q_EMIT dialogChanged(); }

private:
    QCoro::Task<> showDetail(MailDetailRequest request, int index);
    QCoro::Task<> showNeighbour(MailDetailRequest request, int to, std::shared_ptr<QPointer<NavigatorRoute>> route);

    QPointer<QObject> m_session;
    QPointer<QObject> m_mailIntents;
    QPointer<QQuickItem> m_pageItem;
    QPointer<QQmlComponent> m_dialogComponent;
    QPointer<QObject> m_coordinator;
    QPointer<QObject> m_assistantOpener;
    QPointer<QObject> m_radarCoordinator;
    QPointer<QObject> m_environment;
    MailAvatarPortraits *m_portraits = new MailAvatarPortraits(this);
    std::unique_ptr<MailPageState> m_state;
    Lifetime m_lifetime;
};

// The detail screen's item: owns the state made by whoever opened it.
class MailDetailController : public QObject, public MailDetailHost, private MailScreenHostBase {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the screen that opens a mail.")
    Q_PROPERTY(velmira::MailDetailPageState *state READ state CONSTANT)
    Q_PROPERTY(QQuickItem *pageItem READ pageItem WRITE setPageItem NOTIFY pageItemChanged)
    Q_PROPERTY(QQmlComponent *dialogComponent MEMBER m_dialogComponent NOTIFY pageItemChanged)
    Q_PROPERTY(QString baseUrl READ baseUrl CONSTANT)
    Q_PROPERTY(QVariantMap dialog READ dialogModel NOTIFY dialogChanged)
    Q_PROPERTY(velmira::MailAvatarPortraits *portraits READ portraits CONSTANT)

public:
    // `inputs` without its host-bound parts; `openForwardCompose` shows the
    // compose screen for a forward.
    MailDetailController(MailDetailInputs inputs, std::function<void(QString, QString)> openForwardCompose,
                         QObject *assistantOpener, QObject *parent = nullptr);
    ~MailDetailController() override;

    // Pushes a detail screen named "MailDetailPage" on the navigator of
    // `context` (the mail tab, or the assistant's hand-off with an initial
    // detail and attachment); a forward opens the compose screen on the same
    // navigator. Null when the page could not be made.
    // `portraits` is borrowed from the opener; without one the screen has its own.
    static NavigatorRoute *push(QQuickItem *context, MailDetailInputs inputs, QObject *assistantOpener = nullptr,
                                MailAvatarPortraits *portraits = nullptr);

    MailDetailPageState *state() const { return m_state.get(); }
    MailAvatarPortraits *portraits() const { return m_portraits ? m_portraits.data() : m_ownPortraits; }
    QQuickItem *pageItem() const { return m_pageItem; }
    void setPageItem(QQuickItem *item);
    // The web-mail origin the HTML view resolves relative links against.
    static QString baseUrl();

    void toast(const QString &text) override { toastFrom(m_pageItem, text); }
    QCoro::Task<bool> confirm(MailConfirmation question) override
    {
        return confirmFrom(m_pageItem, m_dialogComponent, std::move(question));
    }
    bool isCurrent() const override;
    void pop() override;
    void afterFrame(std::function<void()> callback) override;
    QCoro::Task<QString> attachmentCacheDirectory() override;
    QCoro::Task<> openFile(QString path, QString mimeType) override;
    QCoro::Task<> openFolder(QString path) override;
    void openForward(QString subject, QString body) override { m_openForward(subject, body); }
    bool openAssistant() override;

Q_SIGNALS:
    void pageItemChanged();
    void dialogChanged();

protected:
    void dialogModelChanged() override { Q_EMIT dialogChanged(); }

private:
    std::function<void(QString, QString)> m_openForward;
    QPointer<MailAvatarPortraits> m_portraits;
    MailAvatarPortraits *m_ownPortraits = nullptr;
    QPointer<QObject> m_assistantOpener;
    QPointer<QQuickItem> m_pageItem;
    QPointer<QQmlComponent> m_dialogComponent;
    std::unique_ptr<MailDetailPageState> m_state;
    QList<std::function<void()>> m_pendingFrames;
};

// The compose screen's item.
class ComposeMailController : public QObject, public ComposeMailHost, private MailScreenHostBase {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the screen that opens the compose screen.")
    Q_PROPERTY(velmira::ComposeMailPageState *state READ state CONSTANT)
    Q_PROPERTY(QQuickItem *pageItem MEMBER m_pageItem NOTIFY pageItemChanged)
    Q_PROPERTY(QQmlComponent *exitDialogComponent MEMBER m_exitDialog NOTIFY pageItemChanged)
    Q_PROPERTY(velmira::MailAvatarPortraits *portraits READ portraits CONSTANT)

public:
    explicit ComposeMailController(ComposeMailInputs inputs, QObject *parent = nullptr);
    ~ComposeMailController() override;

    ComposeMailPageState *state() const { return m_state.get(); }
    MailAvatarPortraits *portraits() const { return m_portraits ? m_portraits.data() : m_ownPortraits; }

    void toast(const QString &text, const QString &kind) override { toastFrom(m_pageItem, text, kind); }
    QCoro::Task<std::optional<ComposeExitChoice>> askExit() override;
    QCoro::Task<std::optional<QList<mailcompose::PickedFile>>> pickFiles(bool imagesOnly) override;
    void pop() override;

    // Pushes a compose screen for `inputs` on the navigator of `context`;
    // completes when it has closed.
    // `portraits` is borrowed from the opener; without one the screen has its own.
    static QCoro::Task<> push(QQuickItem *context, ComposeMailInputs inputs, const QString &routeName = {},
                              MailAvatarPortraits *portraits = nullptr);

Q_SIGNALS:
    void pageItemChanged();

protected:
    void dialogModelChanged() override {}

private:
    QPointer<QQuickItem> m_pageItem;
    QPointer<QQmlComponent> m_exitDialog;
    QPointer<MailAvatarPortraits> m_portraits;
    MailAvatarPortraits *m_ownPortraits = nullptr;
    std::unique_ptr<ComposeMailPageState> m_state;
};

} // namespace velmira
