/*
 * Runs the usage sync service against a scripted fake gateway and fake stores, covering consent,
 * enrolment, heartbeats and remote deletion, and checks the helpers for school emails,
 * installation ids and stored records. A typical case switches sharing on, seeds a device record
 * if it needs one, scripts the gateway's answers and then runs a service call to its end with
 * awaitTask. The outcome is read from the exception, the requests the gateway recorded, the stored
 * record and the list of retry delays. Sharing has to be on before the call, because with sharing
 * off synchronize and heartbeat send nothing. Tests that need fakes build their own, so no state
 * passes from one test to the next.
 */
#include "config/app_config.h"
#include "core/format_error.h"
#include "core/preference_store.h"
#include "mail/models/mail_models.h"
#include "services/installation_id.h"
#include "services/usage_sync_service.h"
#include "support/async_test.h"
#include "support/fake_gateway.h"
#include "support/fake_secure_store.h"
#include "support/gateway_service_harness.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QTest>

using namespace velmira;
using velmira::test::awaitTask;
using velmira::test::FakeGateway;
using velmira::test::FakeSecureStore;
using velmira::test::FakeWeb;
using velmira::test::RecordedRequest;
using Scripted = FakeGateway::Scripted;
using Endpoint = FakeGateway::Endpoint;

namespace {

// The same account in two forms. The service is called with the username, whose capitals and
// foreign domain it must drop, while storage keys and the enrolment body use the derived email.
// Seeding by kEmail and calling with kUser thus exercises that mapping too.
const QString kUser = QStringLiteral("Zhang.San@whatever.example");
const QString kEmail = QStringLiteral("zhang.san@") + zuviMailDomain();
// 26 letters, 10 digits, 2 signs and 5 capitals make 43 characters, the same length and alphabet
// as a generated id.
const QString kStoredId = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789_-ABCDE");

// The fake gateway, the stores and the service for this test's account.
struct Harness : velmira::test::GatewayServiceHarness<RemoteUsageSyncService> {
    // The harness is bound to the derived email, so the records it seeds and reads belong to the
    // account that kUser resolves to.
    Harness() : GatewayServiceHarness(kEmail) {}
    // By default a failing QVERIFY marks the test as failed but returns from this helper alone, so
    // the calling test still runs on.
    void share(bool on) { QVERIFY(preferences.setBool(SecureUsageSyncStore::sharingKey(kEmail), on)); }
    void storeRecord(const QString &token)
    {
        // An empty token stands for a record that has an installation id but no token; it becomes
        // nullopt rather than a stored empty string.
        GatewayServiceHarness::storeRecord(kStoredId, token.isEmpty() ? std::nullopt : std::optional(token));
    }
};

// The message of the UsageSyncException the task ends with; empty on success.
QString failureOf(QCoro::Task<> task)
{
    // Other exception types, such as SecureStoreException or FormatError, are not caught here and
    // so fail the test that did not expect them. A test that expects a message also fails when the
    // task succeeds, because the result is then empty.
    try {
        awaitTask(std::move(task));
    } catch (const UsageSyncException &error) {
        return error.message();
    }
    return QString();
}

} // namespace

// Qt Test runs each private slot as a test. A slot whose name ends in _data fills the table for
// its namesake, which then runs once per row.
class UsageSyncServiceTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void schoolEmail_data()
    {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("localPart"); // empty: refused

        // The part from the at sign on is cut off and the rest lower-cased, so the foreign domain
        // has no effect and the school's own domain is appended.
        QTest::newRow("mixed case with a domain") << "Zhang.San@Other.Example" << "zhang.san";
        QTest::newRow("blanks around") << "  zhang.san  " << "zhang.san";
        QTest::newRow("digits, dash, underscore") << "2024_li-si" << "2024_li-si";
        // 64 is the longest local part accepted. One character more is refused, not shortened,
        // since shortening could map two usernames to one email.
        QTest::newRow("64 characters") << QString(64, u'a') << QString(64, u'a');
        QTest::newRow("65 characters") << QString(65, u'a') << "";
        QTest::newRow("leading hyphen") << "-li" << "";
        QTest::newRow("leading dot") << ".li" << "";
        QTest::newRow("empty") << "" << "";
        QTest::newRow("only a domain") << "@zuvi.edu.cn" << "";
        QTest::newRow("inner blank") << "li si" << "";
        // Outer blanks are trimmed, but this break remains at the end of the local part once the
        // domain is cut off. A regular expression ending in $ also matches before a final newline,
        // so the row catches a check that is anchored that way or that trims after the cut.
        QTest::newRow("line break before the at sign") << "lisi\n@x" << "";
        QTest::newRow("non-ASCII letter") << "lisí" << "";
    }
    void schoolEmail()
    {
        QFETCH(QString, username);
        QFETCH(QString, localPart);
        if (localPart.isEmpty()) {
            // When nothing is thrown, QFAIL records the failure and leaves the test. Every refused
            // row must give the same message, whatever the reason for the refusal.
            try {
                schoolEmailForUsername(username);
                QFAIL("accepted");
            } catch (const UsageSyncException &error) {
                QCOMPARE(error.message(), QStringLiteral("无法从当前账号生成有效的学校邮箱。"));
            }
        } else {
            QCOMPARE(schoolEmailForUsername(username), localPart + u'@' + zuviMailDomain());
        }
    }

    void installationIdsAreFreshBase64Url()
    {
        // 32 bytes are 256 bits; at 6 bits per character that takes 43 characters once the padding
        // is left off. The decoding below confirms the 32 bytes.
        const QRegularExpression form(QStringLiteral("^[A-Za-z0-9_-]{43}$"));
        QSet<QString> seen;
        // A set keeps one copy of equal ids, so a single repeat among the 64 would leave it with
        // 63 entries. This catches a constant or badly seeded generator.
        for (int i = 0; i < 64; ++i) {
            const QString id = createInstallationId();
            QVERIFY2(form.match(id).hasMatch(), qPrintable(id));
            QCOMPARE(QByteArray::fromBase64(id.toLatin1(), QByteArray::Base64UrlEncoding).size(), 32);
            seen.insert(id);
        }
        QCOMPARE(seen.size(), 64);
    }

    void storedRecordForms_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("token");

        // 32 characters is the shortest id the valid rows use, and the row with 31 is refused,
        // which fixes the lower bound.
        const QString id32(32, u'x');
        QTest::newRow("32 characters, null token")
            << QStringLiteral(R"({"installation_id":"%1","device_token":null})").arg(id32) << true << "";
        QTest::newRow("token absent") << QStringLiteral(R"({"installation_id":"%1"})").arg(id32) << true << "";
        QTest::newRow("with token")
            << QStringLiteral(R"({"installation_id":"%1","device_token":"dev_1"})").arg(id32) << true << "dev_1";
        QTest::newRow("31 characters")
            << QStringLiteral(R"({"installation_id":"%1","device_token":null})").arg(QString(31, u'x')) << false << "";
        QTest::newRow("token not a string")
            << QStringLiteral(R"({"installation_id":"%1","device_token":7})").arg(id32) << false << "";
        // The number has 32 digits, so a check of the length of its text alone would accept it;
        // the JSON type has to be checked as well.
        QTest::newRow("id not a string") << QStringLiteral(R"({"installation_id":12345678901234567890123456789012})")
                                         << false << "";
        QTest::newRow("array") << QStringLiteral("[]") << false << "";
        QTest::newRow("not JSON") << QStringLiteral("{installation_id:") << false << "";
        QTest::newRow("empty") << QString() << false << "";
    }
    void storedRecordForms()
    {
        QFETCH(QString, stored);
        QFETCH(bool, valid);
        QFETCH(QString, token);

        FakeSecureStore secure;
        InMemoryPreferenceStore preferences;
        SecureUsageSyncStore store(secure, preferences);
        // The text is put straight into the fake's entries, bypassing the store's own writer,
        // which is how malformed records can get in. loadDevice must answer these with an empty
        // optional and not with an exception.
        secure.entries()[SecureUsageSyncStore::deviceKey(kEmail)] = stored;
        const auto record = awaitTask(store.loadDevice(kEmail));
        // A null token and an absent one both load as nullopt, which value_or turns into the empty
        // string that the table uses for no token.
        QCOMPARE(record.has_value(), valid);
        if (valid)
            QCOMPARE(record->deviceToken.value_or(QString()), token);
    }

    void keysAndStoredFormAreFixed()
    {
        // The keys and the JSON text are a storage format: with a different prefix, hash input or
        // member name, records and consents saved earlier would no longer be found. The hash is
        // taken over the lower-case email, so every spelling of a username must be normalised
        // before a key is built.
        const QString hash = QString::fromLatin1(
            QCryptographicHash::hash(kEmail.toUtf8(), QCryptographicHash::Sha256).toHex());
        QCOMPARE(SecureUsageSyncStore::deviceKey(kEmail), QStringLiteral("zuvi.usage_sync.device.") + hash);
        QCOMPARE(SecureUsageSyncStore::sharingKey(kEmail), QStringLiteral("zuvi.usage_sync.enabled.") + hash);
        QCOMPARE(UsageSyncDeviceRecord({kStoredId, std::nullopt}).toJson(),
                 QStringLiteral(R"({"installation_id":"%1","device_token":null})").arg(kStoredId));
        // A quote inside a token has to be escaped, so dev_"x is stored as dev_\"x. Pasting the
        // token in unescaped would yield text that does not parse when loaded.
        QCOMPARE(UsageSyncDeviceRecord({kStoredId, QStringLiteral("dev_\"x")}).toJson(),
                 QStringLiteral("{\"installation_id\":\"%1\",\"device_token\":\"dev_\\\"x\"}").arg(kStoredId));
    }

    void sharingOffSendsAndWritesNothing()
    {
        // Consent is absent here, not stored as false, and must count as off.
        Harness h;
        QCOMPARE(awaitTask(h.service.isSharingEnabled(kUser)), false);
        awaitTask(h.service.synchronize(kUser));
        awaitTask(h.service.heartbeat(kUser));
        QVERIFY(h.web.requests().isEmpty());
        QVERIFY(h.secure.entries().isEmpty());
        // The log holds operations rather than contents, so a record that was written and then
        // removed would show up here even though the entries ended empty.
        QVERIFY(h.secure.log().isEmpty());
    }

    void consentIsStoredPerEmail()
    {
        Harness h;
        // Blanks, capitals and a missing domain still lead to the key of kEmail, so consent given
        // under one spelling holds for the others.
        awaitTask(h.service.setSharingEnabled(QStringLiteral(" ZHANG.SAN "), true));
        QCOMPARE(h.preferences.getBool(SecureUsageSyncStore::sharingKey(kEmail)), std::optional<bool>(true));
        QVERIFY(awaitTask(h.service.isSharingEnabled(kUser)));
        QVERIFY(!awaitTask(h.service.isSharingEnabled(QStringLiteral("li.si"))));

        // A failed write must be reported, and the earlier consent stays in force: sharing still
        // reads as on although switching it off was requested.
        h.preferences.setFailWrites(true);
        QCOMPARE(failureOf(h.service.setSharingEnabled(kUser, false)), QStringLiteral("无法保存使用状态共享偏好。"));
        QVERIFY(awaitTask(h.service.isSharingEnabled(kUser)));
    }

    void firstEnrolmentSendsTheFixedBodyAndStoresTheToken()
    {
        Harness h;
        h.share(true);
        awaitTask(h.service.synchronize(kUser));

        QCOMPARE(h.gateway.enrollments().size(), 1);
        const FakeGateway::Enrollment sent = h.gateway.enrollments().first();
        // The member list is compared whole, so an added or missing field fails the test, not just
        // a wrong value.
        QCOMPARE(sent.members, QStringList({"email", "device_installation_id", "device_label", "platform",
                                            "app_version", "consent_version"}));
        QCOMPARE(sent.email, kEmail);
        QCOMPARE(sent.deviceLabel, QStringLiteral("Windows device"));
        QCOMPARE(sent.platform, QStringLiteral("windows"));
        // Version and build number are joined with a plus sign, 1.4.0 and 27 giving 1.4.0+27.
        QCOMPARE(sent.appVersion, QStringLiteral("1.4.0+27"));
        QCOMPARE(sent.consentVersion, QStringLiteral("2026-07-20"));
        QCOMPARE(sent.installationId.size(), 43);
        const RecordedRequest request = h.web.requests().first();
        QCOMPARE(request.url.toString(), AppConfig::syncServiceBaseUrl() + QStringLiteral("/v1/enrollment"));
        // Enrolment is how a device obtains its token, so this request carries no bearer header.
        QVERIFY(!request.hasHeader("authorization"));

        QCOMPARE(h.record(), std::optional(UsageSyncDeviceRecord{sent.installationId, sent.issuedToken}));
        // A first attempt that succeeds must not wait at all.
        QVERIFY(h.delays.isEmpty());

        // Enrolling again while a token is held still asks the gateway, under
        // the same installation id.
        h.version.buildNumber = QStringLiteral("  ");
        // The version is read anew for this call, so the changed build number takes effect. Two
        // blanks count as no build number, and the plus sign goes with it.
        awaitTask(h.service.synchronize(kUser));
        QCOMPARE(h.gateway.enrollments().size(), 2);
        QCOMPARE(h.gateway.enrollments().last().installationId, sent.installationId);
        QCOMPARE(h.gateway.enrollments().last().appVersion, QStringLiteral("1.4.0"));
        // The newly issued token replaces the one held before.
        QCOMPARE(h.record()->deviceToken, std::optional(h.gateway.enrollments().last().issuedToken));
    }

    void deviceLifecycleAgainstTheGateway()
    {
        // From nothing stored: enrol, beat with the bearer token, lose the
        // token on the gateway, re-enrol under the same id, beat again; a
        // further beat (the next foreground return) enrols no more.
        Harness h;
        h.share(true);
        // With no token to present, the heartbeat call enrols and stops there; the count of one
        // heartbeat after the next call shows that this one sent none.
        awaitTask(h.service.heartbeat(kUser));
        QCOMPARE(h.gateway.enrollments().size(), 1);
        const FakeGateway::Enrollment first = h.gateway.enrollments().first();
        QVERIFY2(first.issuedToken.startsWith(QStringLiteral("dev_")), qPrintable(first.issuedToken));
        QCOMPARE(h.record(), std::optional(UsageSyncDeviceRecord{first.installationId, first.issuedToken}));

        awaitTask(h.service.heartbeat(kUser));
        QCOMPARE(h.gateway.heartbeats().size(), 1);
        QCOMPARE(h.gateway.heartbeats().last().bearerToken, first.issuedToken);

        h.gateway.revokeToken(first.issuedToken);
        // The gateway now refuses the token, and the service answers by enrolling again within the
        // same call.
        awaitTask(h.service.heartbeat(kUser));
        QCOMPARE(h.gateway.enrollments().size(), 2);
        QCOMPARE(h.gateway.enrollments().last().installationId, first.installationId);
        const QString second = h.gateway.enrollments().last().issuedToken;
        QVERIFY(second != first.issuedToken);

        awaitTask(h.service.heartbeat(kUser));
        awaitTask(h.service.heartbeat(kUser));
        // Five calls make four heartbeats: none for the first, which just enrolled, and one for
        // each of the others. The refused beat counts, and it was not sent again with the new
        // token in that call.
        QCOMPARE(h.gateway.heartbeats().size(), 4);
        QCOMPARE(h.gateway.heartbeats().last().bearerToken, second);
        QCOMPARE(h.gateway.enrollments().size(), 2);
    }

    void enrolmentRefusedThreeTimesKeepsTheInstallationId()
    {
        Harness h;
        h.share(true);
        // 503 is worth retrying. Three attempts have two pauses between them, 300 and then 900,
        // and there is no pause after the last.
        h.gateway.script(Endpoint::Enrollment, {Scripted::httpStatus(503), Scripted::httpStatus(503),
                                                Scripted::httpStatus(503)});
        QCOMPARE(failureOf(h.service.synchronize(kUser)), QStringLiteral("服务端登记失败（HTTP 503）。"));
        QCOMPARE(h.delays, QList<int>({300, 900}));
        QCOMPARE(h.gateway.enrollments().size(), 3);
        const QString id = h.gateway.enrollments().first().installationId;
        for (const auto &attempt : h.gateway.enrollments())
            QCOMPARE(attempt.installationId, id);
        // The id outlives the failed enrolment, without a token. If it were dropped, the gateway
        // would see a new device at each later attempt.
        QCOMPARE(h.record(), std::optional(UsageSyncDeviceRecord{id, std::nullopt}));

        // The next attempt reuses it.
        awaitTask(h.service.synchronize(kUser));
        QCOMPARE(h.gateway.enrollments().last().installationId, id);
        QVERIFY(h.record()->deviceToken.has_value());
    }

    void enrolmentAnswers_data()
    {
        QTest::addColumn<QList<Scripted>>("answers");
        QTest::addColumn<QString>("message"); // "format" for the decoder's own error
        QTest::addColumn<int>("attempts");

        QTest::newRow("token without the prefix")
            << QList<Scripted>{Scripted::enrolmentBody(R"({"device_token":"abc_123"})")}
            << "服务端没有返回有效设备令牌。" << 1;
        QTest::newRow("another gateway's prefix")
            << QList<Scripted>{Scripted::enrolmentBody(R"({"device_token":"vdt_123"})")}
            << "服务端没有返回有效设备令牌。" << 1;
        QTest::newRow("token not a string")
            << QList<Scripted>{Scripted::enrolmentBody(R"({"device_token":42})")} << "服务端没有返回有效设备令牌。" << 1;
        QTest::newRow("array answer") << QList<Scripted>{Scripted::enrolmentBody(R"(["dev_1"])")}
                                      << "服务端登记响应格式无效。" << 1;
        QTest::newRow("not JSON") << QList<Scripted>{Scripted::enrolmentBody("dev_1")} << "format" << 1;
        // Success is exactly 201; another 2xx status is a failure even when its body holds a
        // well-formed token.
        QTest::newRow("200 is not 201")
            << QList<Scripted>{Scripted::httpStatus(200, R"({"device_token":"dev_1"})")}
            << "服务端登记失败（HTTP 200）。" << 1;
        // Unlike 503 or 429, this status ends the enrolment after one attempt.
        QTest::newRow("422 is final") << QList<Scripted>{Scripted::httpStatus(422)} << "服务端登记失败（HTTP 422）。" << 1;
        // Answers past the byte cap are unreadable, not a network failure.
        QTest::newRow("endless answer")
            << QList<Scripted>{Scripted::endless(201, QByteArray("{\"device_token\":\"dev_") + QByteArray(65536, 'a'))}
            << "服务端登记响应格式无效。" << 1;
        // The declared length is 1 << 20, or 1048576 bytes, and the body breaks off inside the
        // token. It must be reported as an invalid answer and not retried as a lost connection.
        QTest::newRow("declared beyond the cap")
            << QList<Scripted>{Scripted::declared(201, 1 << 20, "{\"device_token\":\"dev_")}
            << "服务端登记响应格式无效。" << 1;
        // 429 is retried, 400 is not, so the second answer ends the call and supplies the message.
        QTest::newRow("429 then refused")
            << QList<Scripted>{Scripted::httpStatus(429), Scripted::httpStatus(400)} << "服务端登记失败（HTTP 400）。" << 2;
    }
    void enrolmentAnswers()
    {
        QFETCH(QList<Scripted>, answers);
        QFETCH(QString, message);
        QFETCH(int, attempts);

        Harness h;
        h.share(true);
        // An older token is seeded so that the last check can tell a kept record from one that was
        // cleared or overwritten.
        h.storeRecord(QStringLiteral("dev_old"));
        h.gateway.script(Endpoint::Enrollment, answers);
        QString got;
        // A body that is not JSON surfaces as the decoder's FormatError, which is mapped to a
        // marker word to fit the message column. If nothing is thrown, got stays empty and the row
        // fails.
        try {
            awaitTask(h.service.synchronize(kUser));
        } catch (const UsageSyncException &error) {
            got = error.message();
        } catch (const FormatError &) {
            got = QStringLiteral("format");
        }
        QCOMPARE(got, message);
        QCOMPARE(h.gateway.requestCount(Endpoint::Enrollment), attempts);
        // A failed enrolment leaves the token stored before.
        QCOMPARE(h.record(), std::optional(UsageSyncDeviceRecord{kStoredId, QStringLiteral("dev_old")}));
    }

    void enrolmentWithoutConnection()
    {
        Harness h;
        h.share(true);
        // A lost connection follows the same retry schedule as a 503, but ends with the network
        // message because there is no status to report.
        h.gateway.dropConnections(Endpoint::Enrollment, true);
        QCOMPARE(failureOf(h.service.synchronize(kUser)), QStringLiteral("服务端网络连接不稳定，请稍后重试。"));
        QCOMPARE(h.delays, QList<int>({300, 900}));
        QVERIFY(h.record().has_value());
    }

    void heartbeatWithValidToken()
    {
        Harness h;
        h.share(true);
        h.storeRecord(QStringLiteral("dev_known"));
        // The gateway has to know the token beforehand; otherwise it would refuse the beat and the
        // service would enrol, as the next test shows.
        h.gateway.acceptToken(QStringLiteral("dev_known"), kStoredId);
        awaitTask(h.service.heartbeat(kUser));

        QCOMPARE(h.gateway.heartbeats().size(), 1);
        const FakeGateway::Heartbeat &beat = h.gateway.heartbeats().first();
        QCOMPARE(beat.bearerToken, QStringLiteral("dev_known"));
        // The body names neither email nor installation id; the bearer token is what ties the beat
        // to the device.
        QCOMPARE(beat.members, QStringList({"platform", "app_version"}));
        QCOMPARE(beat.appVersion, QStringLiteral("1.4.0+27"));
        QCOMPARE(h.gateway.requestCount(Endpoint::Enrollment), 0);
    }

    void heartbeatRejectedTokenReenrolsWithTheSameId()
    {
        Harness h;
        h.share(true);
        // This token was never registered with the fake gateway, which is enough for it to be
        // refused.
        h.storeRecord(QStringLiteral("dev_revoked"));
        awaitTask(h.service.heartbeat(kUser));

        QCOMPARE(h.gateway.heartbeats().size(), 1);
        QCOMPARE(h.gateway.enrollments().size(), 1);
        QCOMPARE(h.gateway.enrollments().first().installationId, kStoredId);
        const QString fresh = h.gateway.enrollments().first().issuedToken;
        QCOMPARE(h.record(), std::optional(UsageSyncDeviceRecord{kStoredId, fresh}));
        // Cleared before enrolling: the stored token was dropped first.
        QVERIFY(h.secure.log().count(QStringLiteral("write ") + SecureUsageSyncStore::deviceKey(kEmail)) >= 2);

        awaitTask(h.service.heartbeat(kUser));
        QCOMPARE(h.gateway.heartbeats().last().bearerToken, fresh);
        QCOMPARE(h.gateway.enrollments().size(), 1);
    }

    void rejectedTokenIsForgottenEvenWhenReenrolmentFails()
    {
        // An enrolment keeps a token it finds stored until it has a new one,
        // so only the heartbeat's own clearing can drop the rejected token.
        Harness h;
        h.share(true);
        h.storeRecord(QStringLiteral("dev_revoked"));
        // 422 is final, so one scripted answer makes the whole enrolment fail. It is then used up,
        // and the later enrolment gets the gateway's normal answer.
        h.gateway.script(Endpoint::Enrollment, {Scripted::httpStatus(422)});
        QCOMPARE(failureOf(h.service.heartbeat(kUser)), QStringLiteral("服务端登记失败（HTTP 422）。"));
        QCOMPARE(h.gateway.enrollments().size(), 1);
        QCOMPARE(h.gateway.enrollments().first().installationId, kStoredId);
        QCOMPARE(h.record(), std::optional(UsageSyncDeviceRecord{kStoredId, std::nullopt}));

        // The next heartbeat therefore enrols instead of presenting it again.
        awaitTask(h.service.heartbeat(kUser));
        // Still the one refused beat from the first call, so the second call presented no token.
        QCOMPARE(h.gateway.heartbeats().size(), 1);
        QCOMPARE(h.gateway.enrollments().size(), 2);
        QCOMPARE(h.record()->installationId, kStoredId);
    }

    void heartbeatWithoutTokenEnrolsOnly()
    {
        Harness h;
        h.share(true);
        // The empty string seeds a record with an id but no token, so the id must be reused and no
        // beat sent.
        h.storeRecord(QString());
        awaitTask(h.service.heartbeat(kUser));
        QCOMPARE(h.gateway.requestCount(Endpoint::Heartbeat), 0);
        QCOMPARE(h.gateway.enrollments().size(), 1);
        QCOMPARE(h.gateway.enrollments().first().installationId, kStoredId);
    }

    void heartbeatFailures()
    {
        Harness h;
        h.share(true);
        h.storeRecord(QStringLiteral("dev_known"));
        h.gateway.acceptToken(QStringLiteral("dev_known"));
        // Both 500 and 502 are retried, on the same schedule as enrolment.
        h.gateway.script(Endpoint::Heartbeat, {Scripted::httpStatus(500), Scripted::httpStatus(502),
                                               Scripted::httpStatus(500)});
        QCOMPARE(failureOf(h.service.heartbeat(kUser)), QStringLiteral("活跃状态同步失败（HTTP 500）。"));
        QCOMPARE(h.delays, QList<int>({300, 900}));
        // A server error says nothing about the token, so it is kept; clearing it here would force
        // a needless enrolment.
        QCOMPARE(h.record()->deviceToken, std::optional(QStringLiteral("dev_known")));

        // The delays add up across calls on one harness, so they are cleared to let the next
        // checks see just their own.
        h.delays.clear();
        // A 200 whose body cannot be read to its end is still a failure, reported with its status
        // and not retried. The delay list therefore stays empty for the dropped connection that
        // follows.
        h.gateway.script(Endpoint::Heartbeat, {Scripted::endless(200, QByteArray(65536, 'a'))});
        QCOMPARE(failureOf(h.service.heartbeat(kUser)), QStringLiteral("活跃状态同步失败（HTTP 200）。"));
        QVERIFY(h.delays.isEmpty());

        h.gateway.dropConnections(Endpoint::Heartbeat, true);
        QCOMPARE(failureOf(h.service.heartbeat(kUser)), QStringLiteral("服务端网络连接不稳定，请稍后重试。"));
        QCOMPARE(h.delays, QList<int>({300, 900}));
        QCOMPARE(h.gateway.requestCount(Endpoint::Enrollment), 0);
    }

    void unreadableVersionSendsNothing_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("readerFails");

        // The build number alone is not enough: the call is refused instead of sending a version
        // such as +27.
        QTest::newRow("blank version with a build number") << "  " << false;
        QTest::newRow("reader fails") << "1.4.0" << true;
    }
    void unreadableVersionSendsNothing()
    {
        QFETCH(QString, version);
        QFETCH(bool, readerFails);

        FakeSecureStore secure;
        InMemoryPreferenceStore preferences;
        FakeWeb web{{QUrl(AppConfig::syncServiceBaseUrl()).host()}};
        FakeGateway gateway(web, AppConfig::syncServiceBaseUrl());
        // The service is built by hand because its version reader has to be able to throw. That
        // runtime_error must reach the caller as the service's own message.
        RemoteUsageSyncService service(SecureUsageSyncStore(secure, preferences), [=] {
            if (readerFails)
                throw std::runtime_error("no package information");
            return AppPackageInfo{.version = version, .buildNumber = QStringLiteral("27")};
        });
        // Consent, a stored record and a token the gateway accepts are all in place, so the
        // version is the one thing left that can stop the requests.
        QVERIFY(preferences.setBool(SecureUsageSyncStore::sharingKey(kEmail), true));
        secure.entries()[SecureUsageSyncStore::deviceKey(kEmail)] =
            UsageSyncDeviceRecord{kStoredId, QStringLiteral("dev_known")}.toJson();
        gateway.acceptToken(QStringLiteral("dev_known"));

        const QString message = QStringLiteral("无法读取当前 App 版本。");
        QCOMPARE(failureOf(service.synchronize(kUser)), message);
        QCOMPARE(failureOf(service.heartbeat(kUser)), message);
        QVERIFY(web.requests().isEmpty());
    }

    void remoteDeletion_data()
    {
        QTest::addColumn<QString>("token"); // empty: the record holds none
        QTest::addColumn<QList<Scripted>>("answers");
        QTest::addColumn<bool>("dropped");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("recordKept");

        QTest::newRow("no token sends nothing") << "" << QList<Scripted>{} << false << "" << false;
        QTest::newRow("accepted") << "dev_known" << QList<Scripted>{} << false << "" << false;
        // The gateway does not know this token and refuses it. The deletion still counts as done
        // and the local record goes, as there is nothing more the token could delete.
        QTest::newRow("token already void") << "dev_unknown" << QList<Scripted>{} << false << "" << false;
        // After a failure the record stays, because its token is needed to ask for the deletion
        // again.
        QTest::newRow("server error, not retried")
            << "dev_known" << QList<Scripted>{Scripted::httpStatus(500)} << false << "远端数据删除失败（HTTP 500）。"
            << true;
        QTest::newRow("no connection, not retried")
            << "dev_known" << QList<Scripted>{} << true << "远端数据删除网络连接不稳定，请稍后重试。" << true;
    }
    void remoteDeletion()
    {
        QFETCH(QString, token);
        QFETCH(QList<Scripted>, answers);
        QFETCH(bool, dropped);
        QFETCH(QString, message);
        QFETCH(bool, recordKept);

        Harness h;
        h.share(true);
        h.storeRecord(token);
        h.gateway.acceptToken(QStringLiteral("dev_known"));
        h.gateway.script(Endpoint::DeleteMe, answers);
        h.gateway.dropConnections(Endpoint::DeleteMe, dropped);
        QCOMPARE(failureOf(h.service.deleteRemoteData(kUser)), message);

        // The gateway's list of deletions is not compared for a dropped connection; the request
        // count below still shows that an attempt was made.
        if (!dropped)
            QCOMPARE(h.gateway.deletions(), token.isEmpty() ? QStringList() : QStringList{token});
        QCOMPARE(h.gateway.requestCount(Endpoint::DeleteMe) > 0, !token.isEmpty());
        QCOMPARE(h.record().has_value(), recordKept);
        // Deletion makes a single attempt, without the pauses that enrolment and heartbeat use.
        QVERIFY(h.delays.isEmpty());
        // Tested just for the token that was valid beforehand; dev_unknown never was, so the check
        // would prove nothing there.
        if (message.isEmpty() && token == u"dev_known")
            QVERIFY(!h.gateway.isTokenValid(token));
        // The consent is the caller's to change.
        QCOMPARE(h.preferences.getBool(SecureUsageSyncStore::sharingKey(kEmail)), std::optional<bool>(true));
    }

    void secureStorageErrorsPassThrough()
    {
        Harness h;
        h.share(true);
        // The heartbeat needs the stored record before it can send, so a failing read ends it. The
        // storage exception must arrive as it is, not turned into a UsageSyncException.
        h.secure.failNext(FakeSecureStore::Operation::Read);
        QVERIFY_THROWS_EXCEPTION(SecureStoreException, awaitTask(h.service.heartbeat(kUser)));
        // Nothing is stored yet, so synchronize has to write a new id. That no request follows the
        // failed write shows the id is saved before it is sent, which keeps the gateway from
        // learning an id the device would forget.
        h.secure.failNext(FakeSecureStore::Operation::Write);
        QVERIFY_THROWS_EXCEPTION(SecureStoreException, awaitTask(h.service.synchronize(kUser)));
        QVERIFY(h.web.requests().isEmpty());
    }

    void badBaseUrlFailsConstruction()
    {
        FakeSecureStore secure;
        InMemoryPreferenceStore preferences;
        RemoteUsageSyncService::Options options;
        options.baseUrl = QStringLiteral("http://api.velmira-app.cn:6538");
        // The address is checked in the constructor, so a bad setting shows at once and not at the
        // first call. The empty version info plays no part, as the reader is not needed for this
        // failure.
        QVERIFY_THROWS_EXCEPTION(FormatError, RemoteUsageSyncService(SecureUsageSyncStore(secure, preferences),
                                                                     [] { return AppPackageInfo{}; },
                                                                     std::move(options)));
    }
};

// The tests need an event loop but no windows, so a QCoreApplication is enough. The moc output is
// included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(UsageSyncServiceTest)
#include "tst_usage_sync_service.moc"
