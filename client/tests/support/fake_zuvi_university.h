#pragma once

#include "support/fake_web.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace velmira::test {

// The university's SSO, MIS and portal as a client meets them on the wire,
// served at https://sso.zuvi.test, https://mis.zuvi.test and
// https://portal.zuvi.test (cookie domain zuvi.test) through FakeWeb.
//
// SSO: "/" sets the session cookie for the university domain; the key
// endpoint serves the public half of an SM2 key pair made for this fake; the
// password login decrypts the posted ciphertext with the private half and
// answers success, refusal or captcha; the service logins hand a ticket over
// through a location.replace page and then a meta-refresh page.
// MIS: the signed-in home page carries "ZUVI MIS" and the exam link, the
// timetable and exam pages answer as scripted; without a session each shows a
// login page. Portal: the entry page, the account list, the resource card and
// the photo.
class FakeZuviUniversity {
public:
    static inline const QString kSso = QStringLiteral("https://sso.zuvi.test");
    static inline const QString kMis = QStringLiteral("https://mis.zuvi.test");
    static inline const QString kPortal = QStringLiteral("https://portal.zuvi.test");
    static inline const QString kMisServiceId = QStringLiteral("fakemis0000000000000a");
    static inline const QString kPortalServiceId = QStringLiteral("fakeportal000000000b");
    static inline const QString kTimetablePath = QStringLiteral("/mis/student/tts/timetable_min.do");
    static inline const QString kExamPath = QStringLiteral("/mis/student/exam/timetable.do");
    static inline const QString kPhotoPath = QStringLiteral("/messager/usericon/me.jpg");

    // One answer of the password login, instead of checking the password.
    struct LoginAnswer {
        QByteArray data; // the JSON of the answer's "data" member
        bool signsIn = false;
    };

    // What one password login carried, as the fake read it.
    struct LoginAttempt {
        QString userName;
        std::optional<QString> password; // none when decryption failed
        QStringList memberOrder;
        QString randomP;
        bool hadSsoCookie = false;
    };

    explicit FakeZuviUniversity(FakeWeb &web);
    ~FakeZuviUniversity();

    void addUser(const QString &username, const QString &password);

    // SSO
    void scriptLogins(QList<LoginAnswer> answers) { m_loginScript = std::move(answers); }
    // Further Set-Cookie lines of "/" with the session cookie.
    void setSsoRootExtraCookies(QList<QByteArray> lines) { m_rootCookies = std::move(lines); }
    // The key text served instead of the real one.
    void setServedKey(std::optional<QString> key) { m_servedKey = std::move(key); }
    const QList<LoginAttempt> &loginAttempts() const { return m_attempts; }
    // Forgets every SSO sign-in (service logins then send users to the login page).
    void expireSsoSessions() { m_ssoUsers.clear(); }
    // The public key's 128 hex digits, and the fake's own decryption of a
    // posted ciphertext (hex "04" || x1 || y1 || C3 || C2).
    QString publicKeyHex() const;
    std::optional<QByteArray> decrypt(const QString &hex) const;

    // MIS
    void expireMisSessions() { m_misUsers.clear(); }
    void setTimetablePage(QString html) { m_timetableHtml = std::move(html); }
    // The next timetable requests answer these statuses (with a plain body).
    void scriptTimetableStatuses(QList<int> statuses) { m_timetableStatuses = std::move(statuses); }
    // The exam link on the MIS home page (an element of the page's body).
    void setExamLinkMarkup(QString markup) { m_examLink = std::move(markup); }
    void setExamPage(QString html) { m_examHtml = std::move(html); }
    void scriptExamStatuses(QList<int> statuses) { m_examStatuses = std::move(statuses); }

    // Portal
    void expirePortalSessions() { m_portalUsers.clear(); }
    // The account list's "data" for a signed-in user; its "status" member.
    void setPortalAccount(QJsonObject data) { m_account = std::move(data); }
    void setAccountListStatus(QJsonValue status) { m_accountStatus = std::move(status); }
    // The resource card's JSON; none answers 500.
    void setResourceCard(std::optional<QByteArray> json) { m_card = std::move(json); }
    void setPhoto(QByteArray bytes, QByteArray contentType);

    // Service logins seen, as "<service> <accountName query text>".
    const QStringList &serviceLogins() const { return m_serviceLogins; }
    int successfulLogins() const { return m_successfulLogins; }

    static const char kTimetableHtml[];
    static const char kExamHtml[];

private:
    struct Keys;
    void handleSsoRoot(const std::shared_ptr<FakeExchange> &exchange);
    void handleKey(const std::shared_ptr<FakeExchange> &exchange);
    void handleLogin(const std::shared_ptr<FakeExchange> &exchange);
    void handleServiceLogin(const std::shared_ptr<FakeExchange> &exchange, const QString &pathService);
    void handleHandover(const std::shared_ptr<FakeExchange> &exchange);
    void handleTicket(const std::shared_ptr<FakeExchange> &exchange, const QString &service);
    void handleMisPage(const std::shared_ptr<FakeExchange> &exchange);
    void handlePortal(const std::shared_ptr<FakeExchange> &exchange);

    std::unique_ptr<Keys> m_keys;
    QHash<QString, QString> m_passwords;
    QHash<QString, QString> m_ssoUsers;    // SSO cookie value -> signed-in user ("" before sign-in)
    QHash<QString, QString> m_tickets;     // ticket -> "<service> <user>"
    QHash<QString, QString> m_misUsers;    // MIS cookie value -> user
    QHash<QString, QString> m_portalUsers; // portal cookie value -> user
    int m_next = 1;
    QList<LoginAnswer> m_loginScript;
    std::optional<QString> m_servedKey;
    QList<QByteArray> m_rootCookies;
    QList<LoginAttempt> m_attempts;
    int m_successfulLogins = 0;
    QString m_timetableHtml;
    QList<int> m_timetableStatuses;
    QString m_examLink;
    QString m_examHtml;
    QList<int> m_examStatuses;
    QJsonObject m_account;
    QJsonValue m_accountStatus = QStringLiteral("1");
    std::optional<QByteArray> m_card;
    QByteArray m_photo;
    QByteArray m_photoType;
    QStringList m_serviceLogins;
};

} // namespace velmira::test
