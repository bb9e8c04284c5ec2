/*
 * Sets up a mail radar controller over fakes and builds raw mails for its tests. Radar holds the
 * gateway, preferences, mailbox and clock; a test adds mails and then calls make() for a
 * controller that is already initialized. The controller keeps pointers into the Radar, so it must
 * be destroyed first. Its waits end at once and move the fake clock on, except the 90-second one,
 * which holds until the test completes its gate in timeoutGates.
 */
#pragma once

#include "config/app_config.h"
#include "core/preference_store.h"
#include "mail/models/mail_models.h"
#include "assistant/services/ai_assistant_service.h"
#include "radar/services/mail_radar_analyzer.h"
#include "radar/state/mail_radar_controller.h"
#include "support/async_test.h"
#include "support/fake_clock.h"
#include "support/fake_gateway.h"
#include "support/fake_mail_service.h"
#include "support/fake_secure_store.h"
#include "support/test_pdf.h"

#include <QTest>

#include <memory>

namespace velmira::test {

inline const QString kRadarUser = QStringLiteral("li.si");

// One part of a test mail after its text: an attachment, or an inline image
// the text refers to by `contentId`.
struct RadarTestPart {
    QString name;
    QByteArray type;
    QByteArray bytes;
    QByteArray contentId = {};
};

// A mail as a server stores it: a UTF-8 text body (HTML when `html`), then
// its parts.
inline QByteArray radarTestMail(const QString &to, const QString &subject, const QByteArray &date, const QString &text,
                                const QList<RadarTestPart> &parts, bool html = false)
{
    // The Message-Id is made from subject and date alone, so two mails that must count as
    // different need to differ in one of them.
    const QByteArray head = "From: jwc@zuvi.edu.cn\r\nTo: " + to.toUtf8() + "\r\nSubject: =?UTF-8?B?"
        + subject.toUtf8().toBase64() + "?=\r\nDate: " + date + "\r\nMessage-Id: <"
        + QByteArray::number(qHash(subject + QString::fromLatin1(date))) + "@zuvi.edu.cn>\r\nMIME-Version: 1.0\r\n";
    // The text part brings its own headers, so it can either finish the head of a simple mail or
    // follow the first "--b1". Base64 has no hyphen, so no encoded body can contain that boundary.
    const QByteArray textPart = "Content-Type: text/" + QByteArray(html ? "html" : "plain")
        + "; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" + text.toUtf8().toBase64() + "\r\n";
    if (parts.isEmpty())
        return head + textPart;
    QByteArray mail = head + "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\n" + textPart;
    for (const RadarTestPart &part : parts) {
        const QByteArray name = part.name.toUtf8();
        mail += "--b1\r\nContent-Type: " + part.type + "; name=\"" + name + "\"\r\n";
        if (part.contentId.isEmpty())
            mail += "Content-Disposition: attachment; filename=\"" + name + "\"\r\n";
        else
            mail += "Content-Disposition: inline; filename=\"" + name + "\"\r\nContent-ID: <" + part.contentId + ">\r\n";
        mail += "Content-Transfer-Encoding: base64\r\n\r\n" + part.bytes.toBase64() + "\r\n";
    }
    return mail + "--b1--\r\n";
}

inline QByteArray radarTestMail(const QString &to, const QString &subject, const QByteArray &date, const QString &text,
                                const QString &attachmentName = {}, const QByteArray &attachmentType = {},
                                const QByteArray &attachment = {})
{
    // An empty name means no attachment, even when type or bytes are given. The list type is
    // spelled out so that the call reaches the overload above and not this one again.
    if (attachmentName.isEmpty())
        return radarTestMail(to, subject, date, text, QList<RadarTestPart>{});
    return radarTestMail(to, subject, date, text, {{attachmentName, attachmentType, attachment}});
}

// An account with consent and the assistant on, a mailbox in memory, the
// gateway's fake and waits that move a fake clock.
struct Radar {
    using Step = FakeGateway::ChatStep;
    explicit Radar(RemoteAiAssistantService::Options options = {})
        : gateway(web, AppConfig::syncServiceBaseUrl()),
          service(std::make_shared<FakeSecureStore>(), preferences,
                  [] { return AppPackageInfo{.version = QStringLiteral("1.0.0")}; }, std::move(options)),
          analyzer(service)
    {
        // The assistant's consent is stored under the full address, while the radar's own, granted
        // in make(), goes by the user name.
        QVERIFY(preferences.setBool(
            SharedPreferencesAiAssistantConsentStore::keyFor(kRadarUser + u'@' + zuviMailDomain()), true));
        clock.setNow(Instant::fromDateTime(QDateTime(QDate(2026, 9, 10), QTime(12, 0), Qt::UTC)));
    }

    // The account and mailbox the radar reads: by default the fake's.
    void useMailbox(MailService *service, const MailAccessCredentials &account)
    {
        // Call this before make(), which copies the pointer and the credentials into the
        // controller's dependencies. The service is not owned and must outlive that controller.
        // passes() goes on counting calls to the fake `mail` only.
        mailService = service;
        credentials = account;
        QVERIFY(preferences.setBool(SharedPreferencesAiAssistantConsentStore::keyFor(account.email), true));
    }

    std::unique_ptr<MailRadarController> make(bool consent = true)
    {
        SharedPreferencesMailRadarStore::PreferencesSource source = radarPreferences;
        if (!source)
            source = [this]() -> QCoro::Task<PreferenceStore *> { co_return &preferences; };
        // The store here and the controller get the same source, so a consent granted now is found
        // when the controller initializes. With consent = false nothing is written, and a consent
        // from an earlier make() stays.
        SharedPreferencesMailRadarStore store(source);
        if (consent)
            awaitTask(store.grantConsent(credentials.userName));
        MailRadarController::Dependencies d;
        d.analyzer = &analyzer;
        d.credentials = credentials;
        d.mailService = mailService;
        d.gateway = &service;
        d.loginId = credentials.userName;
        d.preferences = source;
        d.clock = &clock;
        d.delay = [this](std::chrono::milliseconds wait) -> QCoro::Task<> {
            // Every wait is noted in milliseconds before it is handled, so the 90-second limit
            // shows up as 90000 although the clock does not move for it. A wait of 5000 returns at
            // once with the clock five seconds on.
            waits.append(int(wait.count()));
            // An analysis's time limit: never reached unless the test says so.
            if (wait == std::chrono::seconds(90))
                co_return co_await qCoroTimeout();
            clock.setNow(clock.now().plusMillis(wait.count()));
        };
        auto controller = std::make_unique<MailRadarController>(std::move(d));
        awaitTask(controller->initialize());
        return controller;
    }

    // A 90-second wait that ends only when the test says so.
    QCoro::Task<> qCoroTimeout()
    {
        AsyncOutcome<void> gate;
        // Each 90-second wait adds one gate, in the order the waits begin. The test completes the
        // copy in the list, which relies on copies of an AsyncOutcome sharing one state.
        timeoutGates.append(gate);
        co_await gate;
    }

    qint64 addMail(const QString &subject, int daysAgo, bool attachments = false)
    {
        MailMessageDetail detail;
        detail.subject = subject;
        detail.sender = QStringLiteral("教务处 <jwc@zuvi.test>");
        detail.to = kRadarUser + u'@' + zuviMailDomain();
        detail.text = QStringLiteral("请按时完成。");
        // The clock starts at 12:00 UTC on the same date, so daysAgo = 0 is a mail four hours old
        // and daysAgo = 3 one of three days and four hours.
        detail.date = QDateTime(QDate(2026, 9, 10), QTime(8, 0), Qt::UTC).addDays(-daysAgo);
        if (attachments)
            detail.attachments = {{QStringLiteral("a.zip"), 10, QStringLiteral("application/zip"), QStringLiteral("2")}};
        return mail.add(MailFolder::inbox, detail);
    }

    // The passes the radar began over the fake mailbox: each lists the
    // inbox once.
    int passes() const { return int(mail.calls.filter(QStringLiteral("fetchFolder")).size()); }

    // Members are built in the order they are declared: `web` is passed to `gateway`,
    // `preferences` to `service` and `service` to `analyzer`, so none may move below the one that
    // uses it.
    FakeWeb web{{QUrl(AppConfig::syncServiceBaseUrl()).host()}};
    FakeGateway gateway;
    InMemoryPreferenceStore preferences;
    // Where the radar keeps its items and settings; none: `preferences`.
    SharedPreferencesMailRadarStore::PreferencesSource radarPreferences;
    RemoteAiAssistantService service;
    PirraMailRadarAnalyzer analyzer;
    FakeMailService mail;
    MailService *mailService = &mail;
    MailAccessCredentials credentials = MailAccessCredentials::fromUserId(kRadarUser, QStringLiteral("pw"));
    FakeClock clock;
    QList<int> waits;
    QList<AsyncOutcome<void>> timeoutGates;
};


} // namespace velmira::test
