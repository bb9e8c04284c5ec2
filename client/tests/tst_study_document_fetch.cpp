/*
 * Checks how a study document is prepared: taken from the gateway's stored copy, or else
 * downloaded from the course site and uploaded to the gateway. Peers stands in for the consent
 * check, gateway and web session and records what was asked of them, while FakeWeb answers the
 * routes a test registers and keeps the requests it received. A test sets up both, runs the
 * preparation to its end through prepare or failure, and then reads the result together with the
 * records. Building the download address and recognising the format are plain functions, checked
 * straight from tables.
 */
#include "assistant/services/ai_assistant_exceptions.h"
#include "study/services/study_document_fetch.h"

#include "support/async_test.h"
#include "support/error_message.h"
#include "support/fake_web.h"
#include "support/test_pdf.h"
#include "support/test_pptx.h"
#include "support/test_zip.h"

#include <QTest>

using namespace velmira;
using velmira::test::awaitTask;
using velmira::test::FakeWeb;

namespace {

// Peers issues its session cookie for this origin, so a route under any other host counts as
// foreign to the session.
const QString kSite = QStringLiteral("https://quorel.zuvi.test");
// The first five bytes, "%PDF-", are what gets these 13 bytes accepted as a PDF even when a reply
// carries no Content-Type.
const QByteArray kPdf = "%PDF-1.4 tiny";
const QString kPptxType = QStringLiteral("application/vnd.openxmlformats-officedocument.presentationml.presentation");

// Takes the address unchecked, so that tests can also build documents with sources that have to be
// refused. The first field is the same for all documents made here.
AssistantStudyDocument document(const QString &url, const QString &title = QStringLiteral("讲义"))
{
    return {QString(64, u'a'), title, url};
}

// The assistant's side and the session of one preparation, recorded.
struct Peers {
    // Left empty, it means that the gateway has no copy, which sends the preparation on to the
    // course site.
    std::optional<AssistantStudyDocumentCopy> gatewayCopy;
    QList<QPair<QByteArray, QString>> uploads;
    int sessionsAsked = 0;
    int copiesAsked = 0;
    bool switchedOff = false;
    // Short, so the stall cases end quickly; a large body gets more.
    std::chrono::milliseconds timeout{400};

    // The callbacks capture this Peers by pointer, so it has to outlive the task that uses them.
    // That holds in prepare, which waits for the task before it returns.
    StudyDocumentSources sources()
    {
        StudyDocumentSources s;
        s.requireAssistant = [this]() -> QCoro::Task<> {
            if (switchedOff)
                throw AiAssistantConsentRequiredException();
            // This co_return is what makes the lambda a coroutine. The exception above is
            // therefore kept in the task and comes out where the preparation awaits it, not where
            // the callback is called.
            co_return;
        };
        s.downloadCopy = [this](AssistantStudyDocument) -> QCoro::Task<std::optional<AssistantStudyDocumentCopy>> {
            ++copiesAsked;
            co_return gatewayCopy;
        };
        s.uploadCopy = [this](AssistantStudyDocument, QByteArray bytes, QString type) -> QCoro::Task<> {
            uploads.append({bytes, type});
            co_return;
        };
        s.webSession = [this]() -> QCoro::Task<WebSessionSnapshotPtr> {
            // Counted when the session is requested, so a zero shows that the preparation ended
            // before it needed any cookies.
            ++sessionsAsked;
            WebSessionCookie cookie;
            cookie.name = QStringLiteral("MoodleSession");
            cookie.value = QStringLiteral("s3cret");
            co_return WebSessionSnapshot::create(kSite, {cookie});
        };
        // Both limits share one value. The "/silent.pdf" route runs into the first, as no head
        // arrives, and "/stalls.pdf" into the second, as its body stops midway.
        s.headTimeout = timeout;
        s.inactivityTimeout = timeout;
        return s;
    }

    // Builds the sources anew for each call, so a change to timeout, switchedOff or gatewayCopy
    // counts from the next call on. The counters and uploads are not reset and add up over several
    // calls.
    AssistantStudyDocumentCopy prepare(const AssistantStudyDocument &doc)
    {
        return awaitTask(prepareStudyDocument(doc, sources()));
    }

    // The failure's text; "(textless)" for one without text.
    QString failure(const AssistantStudyDocument &doc)
    {
        // Handlers are tried from top to bottom, so the general AiAssistantException stands last
        // and cannot take a failure that has a label of its own.
        try {
            prepare(doc);
        } catch (const StudyDocumentUnreadable &) {
            return QStringLiteral("(textless)");
        } catch (const AiAssistantNetworkException &e) {
            return QStringLiteral("network: ") + e.message();
        } catch (const AiAssistantException &e) {
            return e.message();
        }
        // Returned when nothing was thrown, which lets a table of failures also hold a row that is
        // expected to succeed.
        return QStringLiteral("(prepared)");
    }
};

} // namespace

// Qt Test runs the private slots as tests and feeds a slot such as formats from formats_data, once
// per row. The tests that prepare a document create their own FakeWeb and Peers, so no route,
// request or counter carries over between them.
class TestStudyDocumentFetch : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The address gains forcedownload=1 when its path goes through pluginfile.php and the query
    // does not name that parameter yet.
    void downloadUrls_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("requested");
        QTest::newRow("pluginfile without query")
            << "https://quorel.zuvi.test/pluginfile.php/9/a.pdf"
            << "https://quorel.zuvi.test/pluginfile.php/9/a.pdf?forcedownload=1";
        // An existing query is extended with "&" and keeps its order: "?token=x" becomes
        // "?token=x&forcedownload=1".
        QTest::newRow("pluginfile keeps its parameters")
            << "https://quorel.zuvi.test/webservice/pluginfile.php/9/a.pdf?token=x"
            << "https://quorel.zuvi.test/webservice/pluginfile.php/9/a.pdf?token=x&forcedownload=1";
        // The parameter being present is enough to leave the address alone, even with the value 0.
        // It is neither changed to 1 nor added a second time.
        QTest::newRow("forcedownload=0 unchanged") << "https://quorel.zuvi.test/pluginfile.php/9/a.pdf?forcedownload=0"
                                                   << "https://quorel.zuvi.test/pluginfile.php/9/a.pdf?forcedownload=0";
        QTest::newRow("other path unchanged") << "https://quorel.zuvi.test/mod/resource/view.php?id=3"
                                              << "https://quorel.zuvi.test/mod/resource/view.php?id=3";
    }
    void downloadUrls()
    {
        QFETCH(QString, source);
        QTEST(studyDownloadUrl(source).toString(), "requested");
    }

    // An empty contentType stands for a reply without that header, and an empty mime for a format
    // that is not supported.
    void formats_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("mime");
        QTest::newRow("pdf") << QByteArray("%PDF-") << "" << "a" << "application/pdf";
        // The signature includes the hyphen, so four bytes are too few, and neither the declared
        // type nor the file name makes up for it.
        QTest::newRow("4-byte %PDF") << QByteArray("%PDF") << "application/pdf" << "a.pdf" << "";
        // A hex escape takes in all hex digits that follow it. The "r" of "rest" is none, so the
        // escape ends after 04 and the bytes start with the four-byte ZIP signature.
        QTest::newRow("zip said presentation") << QByteArray("PK\x03\x04rest") << kPptxType << "a" << kPptxType;
        // With a general ZIP type the title's extension decides, and its letter case does not
        // matter.
        QTest::newRow("zip named pptx") << QByteArray("PK\x03\x04rest") << "application/zip" << "第一讲.PPTX" << kPptxType;
        QTest::newRow("zip otherwise") << QByteArray("PK\x03\x04rest") << "application/zip" << "a.zip" << "";
        QTest::newRow("html") << QByteArray("<html>") << "text/html" << "a.pdf" << "";
    }
    void formats()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, contentType);
        QFETCH(QString, title);
        const std::optional<QString> type = studyMimeType(
            bytes, contentType.isEmpty() ? std::nullopt : std::optional<QString>(contentType),
            document(QStringLiteral("https://quorel.zuvi.test/x"), title));
        // A missing type becomes a null QString, which compares equal to the empty string in the
        // table.
        QTEST(type.value_or(QString()), "mime");
    }

    // No route is registered, because a copy held by the gateway ends the preparation before a
    // session is asked for or a request is sent. It is not uploaded again either, since it came
    // from there.
    void aGatewayCopySendsNothingToTheCourseSite()
    {
        FakeWeb web;
        Peers peers;
        peers.gatewayCopy = AssistantStudyDocumentCopy{kPdf, QStringLiteral("application/pdf")};
        const AssistantStudyDocumentCopy copy = peers.prepare(document(kSite + "/pluginfile.php/1/a.pdf"));
        QCOMPARE(copy.bytes, kPdf);
        QVERIFY(web.requests().isEmpty());
        QCOMPARE(peers.sessionsAsked, 0);
        QVERIFY(peers.uploads.isEmpty());
    }

    void aCourseSiteFileIsFetchedWithItsCookiesAndCopiedToTheGateway()
    {
        FakeWeb web;
        // The route is registered without a query, while the request arrives with forcedownload=1
        // and must still be answered from it. The charset parameter checks that the copy keeps the
        // bare type, "application/pdf".
        web.on(kSite + "/pluginfile.php/1/a.pdf",
               FakeWeb::reply(200, {{"Content-Type", "application/pdf; charset=binary"}}, kPdf));
        Peers peers;
        const AssistantStudyDocumentCopy copy = peers.prepare(document(kSite + "/pluginfile.php/1/a.pdf"));
        QCOMPARE(copy.bytes, kPdf);
        QCOMPARE(copy.contentType, QStringLiteral("application/pdf"));
        QCOMPARE(web.requests().size(), 1);
        QCOMPARE(web.requests().first().url.query(), QStringLiteral("forcedownload=1"));
        QCOMPARE(web.requests().first().header("cookie"), QByteArray("MoodleSession=s3cret"));
        // The extra parentheses keep the commas inside the braces from being read as separate
        // macro arguments.
        QCOMPARE(peers.uploads, (QList<QPair<QByteArray, QString>>{{kPdf, QStringLiteral("application/pdf")}}));
    }

    // The cookie is decided anew at each hop: sent to the course site, left out for the other
    // host, and sent again when the chain returns to the course site.
    void cookiesGoOnlyToTheCourseSiteAcrossRedirects()
    {
        FakeWeb web;
        const QString other = QStringLiteral("https://files.zuvi.test");
        web.on(kSite + "/start.pdf", FakeWeb::redirect(302, (other + "/hop").toUtf8()));
        web.on(other + "/hop", FakeWeb::redirect(302, (kSite + "/final.pdf").toUtf8()));
        web.on(kSite + "/final.pdf", FakeWeb::reply(200, {}, kPdf));
        web.on(other + "/direct.pdf", FakeWeb::reply(200, {}, kPdf));
        Peers peers;
        peers.prepare(document(kSite + "/start.pdf"));
        QCOMPARE(web.requests().size(), 3);
        QCOMPARE(web.requests().at(0).header("cookie"), QByteArray("MoodleSession=s3cret"));
        QVERIFY(!web.requests().at(1).hasHeader("cookie"));
        QCOMPARE(web.requests().at(2).header("cookie"), QByteArray("MoodleSession=s3cret"));
        // Without clearing, first() below would still give the request for "/start.pdf", which did
        // carry the cookie.
        web.clearRequests();
        peers.prepare(document(other + "/direct.pdf"));
        QVERIFY(!web.requests().first().hasHeader("cookie"));
    }

    void courseSiteFailures_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("message");
        QTest::newRow("404") << "/missing.pdf" << "课件读取失败（HTTP 404）。";
        // From "/loop0" five redirects are followed, as far as "/loop5". The 302 answered there is
        // the sixth, and its status is reported.
        QTest::newRow("sixth redirect") << "/loop0" << "课件读取失败（HTTP 302）。";
        QTest::newRow("fifth redirect followed") << "/loop1" << "(prepared)";
        QTest::newRow("redirect without location") << "/nowhere" << "课件读取失败（HTTP 307）。";
        // A target that is not a web address is not followed, so the message carries the status of
        // the redirect itself.
        QTest::newRow("redirect to ftp") << "/ftp" << "课件读取失败（HTTP 301）。";
        QTest::newRow("neither pdf nor pptx") << "/page.html" << "学业模式目前只支持 PDF 与 PPTX。";
        // The declared type is a PDF, yet an empty body gets its own message instead of the one
        // about unsupported formats.
        QTest::newRow("empty file named .pdf") << "/empty.pdf" << "课件读取失败：文件为空。";
        QTest::newRow("no head in time") << "/silent.pdf" << "network: 同步学业文件超时。";
        QTest::newRow("body stalls") << "/stalls.pdf" << "network: 同步学业文件超时。";
        QTest::newRow("connection reset") << "/reset.pdf" << "(textless)";
        QTest::newRow("declared over the limit") << "/declared.pdf" << "学业文件超过 64 MB。";
        QTest::newRow("streamed over the limit") << "/endless.pdf" << "学业文件超过 64 MB。";
    }
    void courseSiteFailures()
    {
        FakeWeb web;
        // "/loop0" to "/loop5" each point to the next number and "/loop6" delivers the file.
        // Starting at "/loop1" meets five redirects and succeeds, one fewer than starting at
        // "/loop0".
        for (int i = 0; i < 6; ++i)
            web.on(kSite + QStringLiteral("/loop%1").arg(i), FakeWeb::redirect(302, (kSite + QStringLiteral("/loop%1").arg(i + 1)).toUtf8()));
        web.on(kSite + "/loop6", FakeWeb::reply(200, {}, kPdf));
        web.on(kSite + "/missing.pdf", FakeWeb::reply(404));
        web.on(kSite + "/nowhere", FakeWeb::reply(307));
        web.on(kSite + "/ftp", FakeWeb::redirect(301, "ftp://quorel.zuvi.test/a.pdf"));
        web.on(kSite + "/page.html", FakeWeb::reply(200, {{"Content-Type", "text/html"}}, "<html>login</html>"));
        web.on(kSite + "/empty.pdf", FakeWeb::reply(200, {{"Content-Type", "application/pdf"}}, QByteArray()));
        web.on(kSite + "/silent.pdf", FakeWeb::silence());
        web.on(kSite + "/stalls.pdf", FakeWeb::stallAfter(kPdf, 1000));
        web.on(kSite + "/reset.pdf", FakeWeb::resetAfter(kPdf, 1000));
        // The length is one byte over the limit, but only the 13 bytes of kPdf come before the
        // body stalls. The expected message must therefore come from the declared length, as
        // counting received bytes would end in a timeout.
        web.on(kSite + "/declared.pdf", FakeWeb::stallAfter(kPdf, kStudyDocumentMaxBytes + 1));
        // The bytes keep flowing, so no inactivity limit ends this and the received amount has to
        // be counted. They also form no PDF signature, so the size has to be reported ahead of the
        // format.
        web.on(kSite + "/endless.pdf", FakeWeb::endless(QByteArray(1024 * 1024, '%'), std::chrono::milliseconds(1)));
        QFETCH(QString, path);
        Peers peers;
        QTEST(peers.failure(document(kSite + path)), "message");
        // Whatever the failure, nothing may reach the gateway. The one row allowed to upload is
        // the one that succeeds.
        if (peers.uploads.size() > 0)
            QCOMPARE(QTest::currentDataTag(), "fifth redirect followed");
    }

    void aBodyOfExactlyTheLimitPasses()
    {
        FakeWeb web;
        QByteArray body = kPdf;
        // Padding after the signature keeps the body a recognisable PDF of exactly the permitted
        // size. One byte more is the case of "/declared.pdf" above.
        body.resize(kStudyDocumentMaxBytes, ' ');
        web.on(kSite + "/big.pdf", FakeWeb::reply(200, {}, body));
        Peers peers;
        // Has to be set before prepare, which reads the timeout when it builds the sources.
        peers.timeout = std::chrono::seconds(20);
        QCOMPARE(peers.prepare(document(kSite + "/big.pdf")).bytes.size(), kStudyDocumentMaxBytes);
    }

    // Both calls get the same bytes and the same Content-Type, so the title alone turns the
    // refusal into a presentation.
    void aZipIsAPresentationOnlyWhenNamedOrTyped()
    {
        FakeWeb web;
        const QByteArray zip = test::zipOf({{QStringLiteral("a"), "b"}});
        web.on(kSite + "/x", FakeWeb::reply(200, {{"Content-Type", "application/zip"}}, zip));
        Peers peers;
        QCOMPARE(peers.failure(document(kSite + "/x", QStringLiteral("archive"))),
                 QStringLiteral("学业模式目前只支持 PDF 与 PPTX。"));
        QCOMPARE(peers.prepare(document(kSite + "/x", QStringLiteral("第一讲.pptx"))).contentType, kPptxType);
    }

    // A presentation saved with a password goes to the viewer, which says so,
    // rather than being refused as a format the study mode does not know;
    // the gateway keeps no copy of what nobody can read. An old binary deck
    // is still not a presentation the study mode reads.
    void aPasswordProtectedPresentationIsShownNotRefused()
    {
        FakeWeb web;
        web.on(kSite + "/locked", FakeWeb::reply(200, {{"Content-Type", kPptxType.toUtf8()}},
                                                 test::makePasswordProtectedPptx()));
        // An encrypted PPTX is an OLE compound file and not a ZIP, the same container that old
        // binary decks use. The leading bytes cannot separate the two, so this deck has to be
        // refused by what else is known of it.
        web.on(kSite + "/old", FakeWeb::reply(200, {{"Content-Type", "application/vnd.ms-powerpoint"}},
                                              test::makePasswordProtectedPptx(false)));
        Peers peers;
        const AssistantStudyDocumentCopy copy = peers.prepare(document(kSite + "/locked", QStringLiteral("第一讲")));
        QCOMPARE(copy.contentType, kPptxType);
        // Makes the file a second time for the comparison, which relies on the helper giving the
        // same bytes on every call.
        QCOMPARE(copy.bytes, test::makePasswordProtectedPptx());
        QCOMPARE(peers.uploads.size(), 0);
        QCOMPARE(peers.failure(document(kSite + "/old", QStringLiteral("第一讲.ppt"))),
                 QStringLiteral("学业模式目前只支持 PDF 与 PPTX。"));
    }

    void sourcesThatAreNoWebAddressAreRefusedUnfetched()
    {
        FakeWeb web;
        Peers peers;
        // Two sources have a scheme other than http or https, one has no host between its slashes,
        // and one is a script. They are refused before the session is asked for, so no cookie is
        // even loaded.
        for (const QString &source : {QStringLiteral("file:///etc/passwd"), QStringLiteral("ftp://quorel.zuvi.test/a.pdf"),
                                      QStringLiteral("https:///a.pdf"), QStringLiteral("javascript:alert(1)")}) {
            QCOMPARE(peers.failure(document(source)), QStringLiteral("(textless)"));
        }
        QCOMPARE(peers.sessionsAsked, 0);
        QVERIFY(web.requests().isEmpty());
    }

    void aSwitchedOffAssistantFetchesNothing()
    {
        FakeWeb web;
        // The route would deliver a valid file, so a fetch made in spite of the switch would show
        // up in the requests and as "(prepared)".
        web.on(kSite + "/a.pdf", FakeWeb::reply(200, {}, kPdf));
        Peers peers;
        peers.switchedOff = true;
        QCOMPARE(peers.failure(document(kSite + "/a.pdf")), QStringLiteral("请先阅读说明并启用Pirra。"));
        // Consent is checked first of all, so even the gateway is not asked for a copy.
        QCOMPARE(peers.copiesAsked, 0);
        QCOMPARE(peers.sessionsAsked, 0);
        QVERIFY(web.requests().isEmpty());
        QVERIFY(peers.uploads.isEmpty());
    }
};

// Needs an event loop for the tasks but no display, hence the variant without a GUI. The class is
// declared in a .cpp file, so its moc output has to be included after it.
QTEST_GUILESS_MAIN(TestStudyDocumentFetch)
#include "tst_study_document_fetch.moc"
