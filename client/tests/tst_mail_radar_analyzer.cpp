#include "config/app_config.h"
#include "core/format_error.h"
#include "core/preference_store.h"
#include "core/url_redaction.h"
#include "radar/services/mail_radar_analyzer.h"
#include "radar/services/mail_radar_attachment_processor.h"
#include "mail/services/mail_service.h"
#include "support/async_test.h"
#include "support/fake_gateway.h"
#include "support/fake_secure_store.h"

#include <QCoro/QCoroSignal>
#include <QTest>
#include <QTimer>

using namespace velmira;
using namespace Qt::StringLiterals;
using namespace velmira::mail_radar;
using velmira::test::awaitTask;
using velmira::test::FakeGateway;
using velmira::test::FakeSecureStore;
using velmira::test::FakeWeb;

namespace {

MailMessageDetail mail()
{
    MailMessageDetail detail;
    detail.uid = 42;
    detail.mailboxUidValidity = 7;
    detail.subject = QStringLiteral("期中考试安排");
    detail.sender = QStringLiteral("  张老师 <zhang@zuvi.test>");
    detail.to = QStringLiteral("li.si@zuvi.test");
    detail.text = QStringLiteral("请查看 https://a.example/x?access_token=abc&design=d&page=2#top 。\n"
                                 "Password: hunter2\n登录验证码：123456\nsee-cookie= x\nThe passwords are changed weekly\n"
                                 "资料：https://alice:S3cret@files.zuvi.edu.cn/x");
    detail.date = QDateTime(QDate(2026, 9, 1), QTime(8, 0), Qt::UTC);
    return detail;
}

AssistantInputAttachment jpeg(const QString &name)
{
    return AssistantInputAttachment{name, QStringLiteral("image/jpeg"), QByteArray("jpeg"), {}, {}, {}, {}};
}

// Holds an attachment's preparation until the test lets it go on.
class Gate : public QObject {
    Q_OBJECT
signals:
    void opened();
};

} // namespace

class TestMailRadarAnalyzer : public QObject {
    Q_OBJECT
private slots:
    void loginsOfEveryScheme_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("https") << u"见 https://eve:pw@lib.zuvi.test/a 续借"_qs << u"见 https://lib.zuvi.test/a 续借"_qs;
        QTest::newRow("ftp") << u"ftp://sub:SubFtpPw4@ftp.zuvi.test/hw"_qs << u"ftp://ftp.zuvi.test/hw"_qs;
        QTest::newRow("backslashes") << u"https:\\\\eve:pw@lib"_qs << u"https:\\\\lib"_qs;
        QTest::newRow("no slashes") << u"HTTPS:eve:pw@lib"_qs << u"HTTPS:lib"_qs;
        QTest::newRow("an @ in the login") << u"https://a@b:c@host/x@y"_qs << u"https://host/x@y"_qs;
        QTest::newRow("a second login behind the first") << u"https:a@\\\\eve:pw@lib"_qs << u"https:lib"_qs;
        QTest::newRow("another scheme with two slashes") << u"sftp://e:p@files"_qs << u"sftp://files"_qs;
        QTest::newRow("a mail address") << u"mailto:bob@zuvi.test, bob@zuvi.test"_qs
                                        << u"mailto:bob@zuvi.test, bob@zuvi.test"_qs;
        QTest::newRow("a path") << u"https://host/~a@b"_qs << u"https://host/~a@b"_qs;
        // Outside the web schemes a backslash is part of the login.
        QTest::newRow("a domain login") << u"smb://DOM\\eve:pw@host/share"_qs << u"smb://host/share"_qs;
        QTest::newRow("a backslash in the password") << u"sftp://eve:pa\\ss@host/x"_qs << u"sftp://host/x"_qs;
        // Quotes and angle brackets are escaped by a browser, not an end.
        QTest::newRow("an apostrophe") << u"ftp://eve:p'w@host/"_qs << u"ftp://host/"_qs;
        QTest::newRow("a double quote") << u"ftp://eve:p\"w@host/"_qs << u"ftp://host/"_qs;
        QTest::newRow("an angle bracket") << u"https://eve:p<w@host/"_qs << u"https://host/"_qs;
        QTest::newRow("the password's end") << u"https://eve:pw'x@host/"_qs << u"https://host/"_qs;
    }
    void loginsOfEveryScheme()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(withoutUrlLogins(text), expected);
        QCOMPARE(withoutUrlLogins(expected), expected);
    }

    void sanitising()
    {
        const QString clean = sanitizeSensitive(mail().text);
        QVERIFY(!clean.contains(QStringLiteral("hunter2")));
        QVERIFY(!clean.contains(QStringLiteral("123456")));
        QVERIFY(!clean.contains(QStringLiteral("cookie")));
        QVERIFY(clean.contains(QStringLiteral("The passwords are changed weekly")));
        // "access_token=" makes the whole line credential-looking.
        QVERIFY(!clean.contains(QStringLiteral("a.example")));
        QCOMPARE(redactedUrl(QUrl(QStringLiteral("https://a.example/x?access_token=abc&design=d&page=2#top"))),
                 QStringLiteral("https://a.example/x?access_token=%5BREDACTED%5D&design=%5BREDACTED%5D&page=2#"));
        QCOMPARE(sanitizeSensitive(QStringLiteral("见 https://b.example/y?ticket=1 与 http://c.example")),
                 QStringLiteral("见 https://b.example/y?ticket=%5BREDACTED%5D# 与 http://c.example#"));
        const QString longValue = redactedUrl(QUrl(QStringLiteral("https://A.Example/p?q=") + QString(200, u'v')));
        QCOMPARE(longValue, QStringLiteral("https://a.example/p?q=") + QString(120, u'v') + u'#');
        QCOMPARE(redactedUrl(QUrl(QStringLiteral("http://h.example/a?x=1&x=2&y=a b"))),
                 QStringLiteral("http://h.example/a?x=2&y=a+b#"));
        // A login written into a link is dropped, the rest of the link kept.
        const QList<std::pair<QString, QString>> logins = {
            {QStringLiteral("资料 https://alice:S3cret@files.zuvi.edu.cn/x 见附件"),
             QStringLiteral("资料 https://files.zuvi.edu.cn/x# 见附件")},
            {QStringLiteral("http://bob@H.example:8080/p?page=2"), QStringLiteral("http://h.example:8080/p?page=2#")},
            {QStringLiteral("https://:pw@h.example/"), QStringLiteral("https://h.example/#")},
        };
        for (const auto &[line, expected] : logins)
            QCOMPARE(sanitizeSensitive(line), expected);
        // An address the URL parser writes back with a login that the
        // browser did not read in what was given.
        QCOMPARE(redactUrlsInText(QStringLiteral("https://://eve:pw@host/x")), QStringLiteral("https:////host/x#"));
        QCOMPARE(redactUrlsInText(QStringLiteral("见 https://eve:pw'x@host/ 续")), QStringLiteral("见 https://host/# 续"));
    }

    void senderAndSubject()
    {
        QCOMPARE(senderParts(QStringLiteral(" 张老师 <zhang@zuvi.test> ")).name, QStringLiteral("张老师"));
        QCOMPARE(senderParts(QStringLiteral("zhang@zuvi.test")).address, QStringLiteral("zhang@zuvi.test"));
        QVERIFY(senderParts(QStringLiteral("zhang@zuvi.test")).name.isEmpty());
        QCOMPARE(senderParts(QStringLiteral(" 教务处 ")).name, QStringLiteral("教务处"));
        // A link's login is no address, in angle brackets or not; an address
        // in another script still is one.
        QVERIFY(senderParts(QStringLiteral("王老师 <https://sam:pw@x.zuvi.test/>")).address.isEmpty());
        QVERIFY(senderParts(QStringLiteral("https://sam:pw@x.zuvi.test/")).address.isEmpty());
        QCOMPARE(senderParts(QStringLiteral("王 <王@大学.test>")).address, QStringLiteral("王@大学.test"));
        QCOMPARE(normalizedSubject(QStringLiteral("Re: FW:  Re:期中   考试 ")), QStringLiteral("期中 考试"));
        const QString text(20000, u'a');
        const QString excerpt = balancedExcerpt(text + QString(100, u'z'), 12000);
        QCOMPARE(excerpt.size(), 11996);
        QVERIFY(excerpt.endsWith(QString(100, u'z')));
    }

    void links()
    {
        MailMessageDetail detail = mail();
        detail.text = QStringLiteral("a https://one.example/p). b http://two.example/x, ftp://no.example c "
                                     "https://user:pw@three.example/ d https://one.example/p");
        detail.html = QStringLiteral("<p><a href=\"https://two.example/x\">x</a><a href=\"https://four.example/\">y</a></p>");
        QStringList texts;
        for (const QUrl &url : extractMailRadarHttpLinks(detail))
            texts.append(url.toString());
        QCOMPARE(texts, (QStringList{"https://one.example/p", "http://two.example/x", "https://two.example/x",
                                     "https://four.example/"}));
        QString many;
        for (int i = 0; i < 20; ++i)
            many += QStringLiteral(" https://l%1.example/").arg(i);
        detail.text = many;
        detail.html.reset();
        QCOMPARE(extractMailRadarHttpLinks(detail).size(), 16);
    }

    void requestAndPayload()
    {
        MailMessageDetail detail = mail();
        const QList<MailRadarPreparedAttachment> three = {
            {QStringLiteral("a.pdf"), QString(20000, u'x'), {}, {}},
            {QStringLiteral("b.docx"), QString(20000, u'y'), {}, {}},
            {QStringLiteral("c.txt"), QString(5000, u'z'), {}, {}},
        };
        const auto prepared = PirraMailRadarAnalyzer::buildRequest(QStringLiteral("id"), detail, 7, Instant(), three, false);
        const MailRadarRemoteRequest &r = prepared.request;
        QCOMPARE(r.replyHeaders, QStringLiteral(" "));
        // Header fields are redacted as they read: an encoded word left in a
        // display name hides no login.
        detail.cc = QStringLiteral("=?utf-8?B?%1?= <c@zuvi.test>")
                        .arg(QString::fromLatin1(QByteArray("资料 https://eve:S3cret@lib.zuvi.test/a").toBase64()));
        detail.listId = QStringLiteral("=?utf-8?Q?Password=3A_hunter2?= <list.zuvi.test>");
        const MailRadarRemoteRequest headers =
            PirraMailRadarAnalyzer::buildRequest(QStringLiteral("id"), detail, 7, Instant(), {}, false).request;
        QCOMPARE(headers.cc, QStringLiteral("资料 https://lib.zuvi.test/a# <c@zuvi.test>"));
        QCOMPARE(headers.listId, QString());
        QCOMPARE(r.senderName, QStringLiteral("张老师"));
        QCOMPARE(r.attachments.size(), 1);
        const QString document = QString::fromUtf8(r.attachments.first().bytes);
        QVERIFY(document.contains(QString(5000, u'z')));
        QCOMPARE(r.attachmentContext.count(QStringLiteral("：内容已随本次请求提供")), 3);

        QList<MailRadarPreparedAttachment> pictures = {
            {QStringLiteral("p1.pptx"), QStringLiteral("幻灯片"), {jpeg("1"), jpeg("2"), jpeg("3")}, {}},
            {QStringLiteral("p2.pptx"), QString(), {jpeg("4"), jpeg("5")}, {}},
            {QStringLiteral("big.zip"), QString(), {}, QStringLiteral("已跳过不安全或未知格式")},
        };
        auto withText = PirraMailRadarAnalyzer::buildRequest(QStringLiteral("id"), detail, 7, Instant(), pictures, false);
        QCOMPARE(withText.request.attachments.size(), 3);
        QCOMPARE(withText.request.attachments.at(0).mimeType, QStringLiteral("text/plain"));
        QVERIFY(withText.request.attachmentContext.endsWith(QStringLiteral("big.zip：已跳过不安全或未知格式")));
        pictures[0].text.clear();
        auto imagesOnly = PirraMailRadarAnalyzer::buildRequest(QStringLiteral("id"), detail, 7, Instant(), pictures, false);
        QCOMPARE(imagesOnly.request.attachments.size(), 3);
        QCOMPARE(imagesOnly.request.attachments.at(0).name, QStringLiteral("1"));
        // Attachment text leaves sanitised too.
        auto secret = PirraMailRadarAnalyzer::buildRequest(
            QStringLiteral("id"), detail, 7, Instant(), {{QStringLiteral("n.txt"), QStringLiteral("账号\n密码：x1\n完"), {}, {}}}, false);
        QVERIFY(!QString::fromUtf8(secret.request.attachments.first().bytes).contains(QStringLiteral("x1")));
    }

    void answerMapping()
    {
        MailMessageDetail detail = mail();
        detail.text = QStringLiteral("https://l1.example/ https://l2.example/");
        const auto prepared = PirraMailRadarAnalyzer::buildRequest(QStringLiteral("id"), detail, 7, Instant(), {}, true);
        MailRadarRemoteAnalysis analysis;
        analysis.result = *JsonValue::parse(QByteArray(
            R"({"is_direct_correspondence":true,"category":"deadline","priority":"urgent","needs_translation":true,)"
            R"("translation_zh":"  ","action_links":[{"source_index":"2"},{"source_index":0},{"source_index":17},{"source_index":2,"label":"x"}]})"));
        const MailRadarItem item = PirraMailRadarAnalyzer::mapAnswer(analysis, prepared, detail, Instant::fromSeconds(5));
        QCOMPARE(item.category, MailRadarCategory::direct);
        QCOMPARE(item.priority, MailRadarPriority::normal);
        QCOMPARE(item.senderRole, MailRadarSenderRole::personal);
        QCOMPARE(item.translationZh, prepared.request.bodyExcerpt);
        QCOMPARE(item.actionLinks, (QList<MailRadarActionLink>{{QStringLiteral("打开相关链接"), 2}}));
        QCOMPARE(item.summaryZh, QStringLiteral("Pirra未生成摘要"));
        QVERIFY(item.hasInlineImages);
        QCOMPARE(item.key, QStringLiteral("7_42"));
        analysis.result = *JsonValue::parse(QByteArray(R"({"category":5})"));
        QVERIFY_THROWS_EXCEPTION(JsonTypeError, PirraMailRadarAnalyzer::mapAnswer(analysis, prepared, detail, Instant()));
    }

    // An attachment read only in part says so where the gateway reads of it
    // and in the item's notes, beside the gateway's summary when it has one.
    void partlyReadAttachmentsSaySo()
    {
        const MailMessageDetail detail = mail();
        const QList<MailRadarPreparedAttachment> files = {
            {QStringLiteral("a.pptx"), QStringLiteral("第一讲"), {}, {}, true},
            {QStringLiteral("b.pptx"), QStringLiteral("第二讲"), {}, {}, true},
            {QStringLiteral("c.pptx"), QStringLiteral("第三讲"), {}, {}, false},
        };
        const auto prepared = PirraMailRadarAnalyzer::buildRequest(QStringLiteral("id"), detail, 7, Instant(), files, false);
        QVERIFY(prepared.request.attachmentContext.contains(
            QStringLiteral("a.pptx：内容已随本次请求提供（文件过大，只读取了部分内容）\n")));
        QVERIFY(prepared.request.attachmentContext.endsWith(QStringLiteral("c.pptx：内容已随本次请求提供")));
        MailRadarRemoteAnalysis answer;
        answer.result = *JsonValue::parse(QByteArray(R"({"attachment_notes":[{"name":"b.pptx","summary_zh":"讲义"}]})"));
        QCOMPARE(PirraMailRadarAnalyzer::mapAnswer(answer, prepared, detail, Instant()).attachmentNotes,
                 (QStringList{QStringLiteral("a.pptx：文件过大，只读取了部分内容"),
                              QStringLiteral("b.pptx：讲义（文件过大，只读取了部分内容）")}));
    }

    // A mail that is not direct takes the gateway's category, priority and
    // sender role; a recall keeps none of the priority and no links.
    void answerMappingOfAnIndirectMail_data()
    {
        QTest::addColumn<QByteArray>("fields");
        QTest::addColumn<int>("category");
        QTest::addColumn<int>("priority");
        QTest::addColumn<int>("role");
        QTest::addColumn<int>("links");
        using C = MailRadarCategory;
        using P = MailRadarPriority;
        using R = MailRadarSenderRole;
        QTest::newRow("deadline") << QByteArray(R"("category":"deadline","priority":"urgent","sender_role":"teacher")")
                                  << int(C::deadline) << int(P::urgent) << int(R::teacher) << 4;
        QTest::newRow("action") << QByteArray(R"("category":"action","priority":"high","sender_role":"student")")
                                << int(C::action) << int(P::high) << int(R::student) << 4;
        QTest::newRow("event") << QByteArray(R"("category":"event","priority":"low","sender_role":"department")")
                               << int(C::event) << int(P::low) << int(R::department) << 4;
        QTest::newRow("system") << QByteArray(R"("category":"system","priority":"normal","sender_role":"system")")
                                << int(C::system) << int(P::normal) << int(R::system) << 4;
        QTest::newRow("low priority") << QByteArray(R"("category":"lowPriority","sender_role":"personal")")
                                      << int(C::lowPriority) << int(P::normal) << int(R::personal) << 4;
        QTest::newRow("unknown names") << QByteArray(R"("category":"other","priority":"urgent","sender_role":"boss")")
                                       << int(C::notice) << int(P::urgent) << int(R::unknown) << 4;
        QTest::newRow("recall") << QByteArray(R"("is_recall_notice":true,"category":"deadline","priority":"urgent")")
                                << int(C::deadline) << int(P::normal) << int(R::unknown) << 0;
    }
    void answerMappingOfAnIndirectMail()
    {
        QFETCH(QByteArray, fields);
        QFETCH(int, category);
        QFETCH(int, priority);
        QFETCH(int, role);
        QFETCH(int, links);
        MailMessageDetail detail = mail();
        detail.text = QStringLiteral("https://l1.example/ https://l2.example/ https://l3.example/ "
                                     "https://l4.example/ https://l5.example/ https://l6.example/");
        const auto prepared = PirraMailRadarAnalyzer::buildRequest(QStringLiteral("id"), detail, 7, Instant(), {}, false);
        QCOMPARE(prepared.request.sourceLinks.size(), 6);
        MailRadarRemoteAnalysis analysis;
        analysis.result = *JsonValue::parse("{" + fields + R"(,"action_links":[{"source_index":6},{"source_index":5},)"
                                            R"({"source_index":4},{"source_index":3},{"source_index":2}]})");
        const MailRadarItem item = PirraMailRadarAnalyzer::mapAnswer(analysis, prepared, detail, Instant());
        QCOMPARE(int(item.category), category);
        QCOMPARE(int(item.priority), priority);
        QCOMPARE(int(item.senderRole), role);
        QCOMPARE(item.actionLinks.size(), links);
        if (links > 0)
            QCOMPARE(item.actionLinks.last().sourceIndex, 3);
    }

    void analyzeAgainstTheGateway()
    {
        FakeWeb web{{QUrl(AppConfig::syncServiceBaseUrl()).host()}};
        FakeGateway gateway(web, AppConfig::syncServiceBaseUrl());
        InMemoryPreferenceStore preferences;
        RemoteAiAssistantService service(std::make_shared<FakeSecureStore>(), preferences,
                                         [] { return AppPackageInfo{.version = QStringLiteral("1.0.0")}; });
        int prepared = 0;
        PirraMailRadarAnalyzer analyzer(service, [&](MailAttachment a, MailAccessCredentials, AssistantOperationActive,
                                                     MailService *, MailMessageDetail) -> QCoro::Task<MailRadarPreparedAttachment> {
            ++prepared;
            if (a.fileName == u"bad.pdf")
                throw std::runtime_error("broken");
            // A PDF's page image is named after the file, as the processor names it.
            QList<AssistantInputAttachment> pages;
            if (a.fileName.contains(u".pdf"))
                pages.append(jpeg(a.fileName + QStringLiteral("_page_1.jpg")));
            co_return MailRadarPreparedAttachment{a.fileName, QStringLiteral("内容"), pages, {}};
        });
        const QString user = QStringLiteral("li.si");
        MailMessageDetail recall = mail();
        recall.subject = QStringLiteral("Recall: 作业");
        // A recall notice needs neither consent nor the network.
        const MailRadarItem recalled = awaitTask(analyzer.analyze(createAssistantClientRequestId(), {}, recall, {},
                                                                  nullptr, {}, user));
        QVERIFY(recalled.isRecallNotice);
        QCOMPARE(recalled.senderRole, MailRadarSenderRole::system);
        QVERIFY(web.requests().isEmpty());

        MailMessageDetail noValidity = mail();
        noValidity.mailboxUidValidity.reset();
        QVERIFY_THROWS_EXCEPTION(FormatError, awaitTask(analyzer.analyze(createAssistantClientRequestId(), {},
                                                                         noValidity, {}, nullptr, {}, user)));
        QVERIFY_THROWS_EXCEPTION(MailServiceException, awaitTask(analyzer.analyze(createAssistantClientRequestId(), {},
                                                                                  mail(), {}, nullptr, {}, user)));

        QVERIFY(preferences.setBool(
            SharedPreferencesAiAssistantConsentStore::keyFor(QStringLiteral("li.si@") + zuviMailDomain()), true));
        MailMessageDetail withFiles = mail();
        withFiles.subject = QStringLiteral("期中考试安排 https://carol:Pw1@zuvi.test/");
        withFiles.attachments = {{QStringLiteral("poster.png"), 10, QStringLiteral("image/png"), QStringLiteral("2")},
                                 {QStringLiteral("bad.pdf"), 10, QStringLiteral("application/pdf"), QStringLiteral("3")},
                                 {QStringLiteral("ok.txt"), 10, QStringLiteral("text/plain"), QStringLiteral("4")},
                                 {QStringLiteral("https://mallory:AttPw1@files.zuvi.edu.cn/plan.pdf?sig=k9#p"), 10,
                                  QStringLiteral("application/pdf"), QStringLiteral("5")}};
        const MailRadarItem analysed = awaitTask(analyzer.analyze(createAssistantClientRequestId(), {}, withFiles, {},
                                                                  nullptr, {}, user));
        QCOMPARE(prepared, 3); // the inline image is never prepared
        QVERIFY(analysed.hasInlineImages);
        QVERIFY(analysed.attachmentNotes.contains(QStringLiteral("bad.pdf：本机读取失败")));
        const auto body = JsonValue::parse(gateway.radarBodies().last());
        QVERIFY(!body->value(u"body_excerpt").toString().contains(QStringLiteral("hunter2")));
        QVERIFY(!gateway.radarBodies().last().contains("S3cret"));
        QVERIFY(body->value(u"body_excerpt").toString().contains(QStringLiteral("https://files.zuvi.edu.cn/x#")));
        QVERIFY(body->value(u"attachment_context").toString().contains(QStringLiteral("bad.pdf：本机读取失败")));
        QVERIFY(!gateway.radarBodies().last().contains("Pw1"));
        // A web address in a file name is sent redacted wherever the name
        // goes: the context line, the extracted text's heading, the page image.
        const QByteArray sent = gateway.radarBodies().last();
        QVERIFY(!sent.contains("mallory"));
        QVERIFY(!sent.contains("k9"));
        const QString named = QStringLiteral("https://files.zuvi.edu.cn/plan.pdf?sig=%5BREDACTED%5D#");
        QVERIFY(body->value(u"attachment_context").toString().contains(named + QStringLiteral("：内容已随本次请求提供")));
        const QList<JsonValue> files = body->value(u"attachments").elements();
        QCOMPARE(files.size(), 2);
        QVERIFY(QString::fromUtf8(QByteArray::fromBase64(files.at(0).value(u"data_base64").toString().toLatin1()))
                    .contains(QStringLiteral("附件：") + named + u'\n'));
        QCOMPARE(files.at(1).value(u"name").toString(), named + QStringLiteral("_page_1.jpg"));

        // The gateway's note on that attachment names it as it was sent.
        MailRadarRemoteAnalysis answer;
        answer.result = *JsonValue::parse(
            (R"({"attachment_notes":[{"name":")" + named + R"(","summary_zh":"教学计划"}]})").toUtf8());
        const QString plan = withFiles.attachments.last().fileName;
        const auto request = PirraMailRadarAnalyzer::buildRequest(
            QStringLiteral("id"), withFiles, 7, Instant(), {{plan, QStringLiteral("内容"), {}, {}}}, false);
        QCOMPARE(PirraMailRadarAnalyzer::mapAnswer(answer, request, withFiles, Instant()).attachmentNotes,
                 QStringList{plan + QStringLiteral("：教学计划")});
    }

    // Switching the radar off while two attachments are being read: the
    // analysis ends only after both readers have stopped, and a reader that
    // fails later writes into nothing that is gone (run under AddressSanitizer
    // by tst_mail_radar_analyzer_asan).
    void cancellingWhileTwoAttachmentsAreRead()
    {
        FakeWeb web{{QUrl(AppConfig::syncServiceBaseUrl()).host()}};
        FakeGateway gateway(web, AppConfig::syncServiceBaseUrl());
        InMemoryPreferenceStore preferences;
        RemoteAiAssistantService service(std::make_shared<FakeSecureStore>(), preferences,
                                         [] { return AppPackageInfo{.version = QStringLiteral("1.0.0")}; });
        QVERIFY(preferences.setBool(
            SharedPreferencesAiAssistantConsentStore::keyFor(QStringLiteral("li.si@") + zuviMailDomain()), true));
        Gate cancelled;
        Gate corrupt;
        QStringList started;
        bool corruptFailed = false;
        PirraMailRadarAnalyzer analyzer(service, [&](MailAttachment a, MailAccessCredentials, AssistantOperationActive,
                                                     MailService *, MailMessageDetail) -> QCoro::Task<MailRadarPreparedAttachment> {
            started.append(a.fileName);
            if (a.fileName == u"one.pdf") {
                co_await qCoro(&cancelled, &Gate::opened);
                throw AiAssistantOperationCancelledException();
            }
            co_await qCoro(&corrupt, &Gate::opened);
            corruptFailed = true;
            throw std::runtime_error("corrupt PDF");
        });
        MailMessageDetail detail = mail();
        detail.attachments = {{QStringLiteral("one.pdf"), 10, QStringLiteral("application/pdf"), QStringLiteral("2")},
                              {QStringLiteral("two.pdf"), 10, QStringLiteral("application/pdf"), QStringLiteral("3")},
                              {QStringLiteral("three.pdf"), 10, QStringLiteral("application/pdf"), QStringLiteral("4")}};
        QTimer::singleShot(0, &cancelled, &Gate::opened);
        QTimer::singleShot(30, &corrupt, &Gate::opened);
        QVERIFY_THROWS_EXCEPTION(AiAssistantOperationCancelledException,
                                 awaitTask(analyzer.analyze(createAssistantClientRequestId(), {}, detail, {}, nullptr, {},
                                                            QStringLiteral("li.si"))));
        QTRY_VERIFY(corruptFailed);
        QTest::qWait(20);
        // No third attachment is started after the cancellation, and nothing is sent.
        QCOMPARE(started, (QStringList{"one.pdf", "two.pdf"}));
        QVERIFY(gateway.radarBodies().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestMailRadarAnalyzer)
#include "tst_mail_radar_analyzer.moc"
