#pragma once

#include "core/lifetime.h"
#include "mail/pages/mail_screens.h"

namespace velmira {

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

} // namespace velmira
