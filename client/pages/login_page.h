#pragma once

#include "core/lifetime.h"
#include "pages/shell_environment.h"
#include "platform/app_lifecycle.h"
#include "state/app_session_controller.h"

#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace velmira {

// The login screen's state: the validators, the printable-ASCII filter, the
// privacy-consent gate, the submit, the error clearing on edits and the
// English keyboard-layout requests while a credential field has the focus.
// LoginPage.qml draws it.
class LoginPageState : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_NAMED_ELEMENT(LoginPageState)
    Q_PROPERTY(velmira::AppSessionController *session READ session WRITE setSession NOTIFY sessionChanged)
    Q_PROPERTY(velmira::ShellEnvironment *environment READ environment WRITE setEnvironment NOTIFY
                   environmentChanged)
    Q_PROPERTY(bool privacyConsent READ privacyConsent WRITE setPrivacyConsent NOTIFY changed)
    Q_PROPERTY(bool consentError READ consentError NOTIFY changed)
    // The validators' messages from the last submit, "" when the field passed.
    Q_PROPERTY(QString userNameError READ userNameError NOTIFY changed)
    Q_PROPERTY(QString passwordError READ passwordError NOTIFY changed)
    Q_PROPERTY(bool englishLayoutRequested READ englishLayoutRequested NOTIFY changed)
    Q_PROPERTY(QString privacyPolicyUrl READ privacyPolicyUrl CONSTANT)
    Q_PROPERTY(QString footerNote READ footerNote CONSTANT)

public:
    static const QString kUserNameRequired;
    static const QString kPasswordRequired;
    static const QString kConsentRequired;
    static const QString kFeedbackAddress;

    explicit LoginPageState(QObject *parent = nullptr);
    ~LoginPageState() override;

    AppSessionController *session() const { return m_session.data(); }
    void setSession(AppSessionController *session);
    ShellEnvironment *environment() const { return m_environment.data(); }
    void setEnvironment(ShellEnvironment *environment);

    bool privacyConsent() const { return m_consent; }
    void setPrivacyConsent(bool consent);
    bool consentError() const { return m_consentError; }
    QString userNameError() const { return m_userNameError; }
    QString passwordError() const { return m_passwordError; }
    bool englishLayoutRequested() const { return m_englishLayout; }
    QString privacyPolicyUrl() const;
    QString footerNote() const;

    // Drops every character outside printable ASCII (space included).
    Q_INVOKABLE static QString filterAscii(const QString &text);
    Q_INVOKABLE static QString validateUserName(const QString &text);
    Q_INVOKABLE static QString validatePassword(const QString &text);
    // The layout rule: wide from 900 × 600 on, compact otherwise.
    Q_INVOKABLE static bool useWideLayout(double width, double height);
    Q_INVOKABLE static double compactHeroHeight(double height);
    Q_INVOKABLE static double compactGap(double height, double heroHeight, double minimum);

    // Validates, checks the consent, then logs in with the trimmed user name
    // and the password as typed. False when nothing was sent.
    Q_INVOKABLE bool submit(const QString &userName, const QString &password);
    // Either field was edited: the session's error goes away.
    Q_INVOKABLE void fieldEdited();
    // A credential field gained or lost the focus; `anyFocused` tells
    // whether one of the two has it now.
    Q_INVOKABLE void credentialFocusChanged(bool anyFocused);

    void classBegin() override {}
    void componentComplete() override;

Q_SIGNALS:
    void sessionChanged();
    void environmentChanged();
    void changed();
    // The page removes the keyboard focus before the login is sent.
    void focusReleaseRequested();

private:
    void handleLifecycle(AppLifecycleState state);
    void requestLayout();
    void applyFocus();

    QPointer<AppSessionController> m_session;
    QPointer<ShellEnvironment> m_environment;
    bool m_consent = false;
    bool m_consentError = false;
    QString m_userNameError;
    QString m_passwordError;
    bool m_englishLayout = false;
    bool m_anyFocused = false;
    bool m_completed = false;
    Lifetime m_lifetime;
};

} // namespace velmira
