/*
 * Tests the repository that finds the school's two calendar PDFs on an index page and downloads
 * them, with a fake web server answering in place of the registry. loadBundle turns the index page
 * into two addresses or falls back to built-in ones, download fetches one file under checks of
 * address, size and content, and load joins the two for both documents. Each test registers its
 * answers by address before calling the repository, then checks the result or the message and
 * often the number of requests, which shows what was followed, repeated or left alone.
 */
#include "timetable/services/official_academic_calendar_repository.h"
#include "services/network_retry.h"
#include "core/http_transport.h"
#include "support/async_test.h"
#include "support/fake_web.h"
#include "support/test_pdf.h"

#include <QtTest>

using namespace velmira;
using velmira::test::awaitTask;
using velmira::test::FakeExchange;
using velmira::test::FakeWeb;
using velmira::test::FakeHandler;

// Lets the data table of downloadsAPdf carry handlers as a column. The macro has to stand outside
// any namespace and before the type is first used in a QVariant.
Q_DECLARE_METATYPE(velmira::test::FakeHandler)

namespace {

const QString kHost = QStringLiteral("registry.zuvi.test");
const QString kIndex = QStringLiteral("https://registry.zuvi.test/current_students/student_handbook/Academic_Calendar.htm");

// The link texts are untidy on purpose: a double space and "(PDF)" in one, lower case throughout
// in the other. Both must still be recognised as the two documents.
QByteArray indexPage(const QByteArray &calendarHref, const QByteArray &scheduleHref)
{
    return "<html><body><ul>"
           "<li><a href=\"" + calendarHref + "\">Academic  Calendar for S1 of AY2026-27 (PDF)</a></li>"
           "<li><a href=\"" + scheduleHref + "\">class schedule for s1 of ay2026-27.pdf</a></li>"
           "</ul></body></html>";
}

// Written out here and not taken from the repository, so these must match its built-in addresses.
// Otherwise the handlers registered under them would not be reached.
const QString kFallbackCalendar = QStringLiteral("https://registry.zuvi.test/attachment/file/Academic_Calendar_for_S1_AY202627.pdf");
const QString kFallbackSchedule = QStringLiteral("https://registry.zuvi.test/attachment/file/Class_schedule_for_S1_AY202627.pdf");
const QString kFile = QStringLiteral("https://registry.zuvi.test/f/doc.pdf");

// A PDF of exactly `size` bytes: a real one padded with comment bytes.
QByteArray pdfOfSize(qint64 size)
{
    QByteArray bytes = velmira::test::makeTestPdf({QStringLiteral("padded")});
    // A count below zero pads nothing, so a size smaller than the bare test PDF would give that
    // PDF back unpadded and larger than asked for.
    bytes.append(QByteArray(size - bytes.size(), '%'));
    return bytes;
}

// Sends `body` without declaring its length, in pieces, ending by closing.
FakeHandler undeclared(const QByteArray &body)
{
    return [body](const std::shared_ptr<FakeExchange> &exchange) {
        // With no length in the head, the closing of the connection marks the end of the body. The
        // receiver can then enforce its limit only by counting what arrives.
        exchange->writeHead(200, {{"Content-Type", "application/pdf"}, {"Connection", "close"}});
        // Pieces of 1 MiB; mid() shortens the last one to what is left.
        for (qsizetype at = 0; at < body.size(); at += 1 << 20)
            exchange->writeBody(body.mid(at, 1 << 20));
        exchange->endByClosing();
    };
}

// Turns every ending into a text that can be compared. Success and foreign exceptions get
// bracketed texts, so they cannot pass for an expected message, and the failed comparison shows
// what really happened.
QString failureOf(QCoro::Task<QByteArray> task)
{
    try {
        awaitTask(std::move(task));
    } catch (const AcademicCalendarException &e) {
        return e.message();
    } catch (const std::exception &e) {
        return QStringLiteral("(other failure: %1)").arg(QString::fromUtf8(e.what()));
    }
    return QStringLiteral("(no failure)");
}

void serveIndex(FakeWeb &web, int status, const QByteArray &body, const QByteArray &location = {})
{
    web.on(kIndex, [status, body, location](const std::shared_ptr<FakeExchange> &exchange) {
        velmira::test::FakeHeaders headers{{"Content-Type", "text/html"}};
        // The Location header is sent only when one is given, so the same helper serves plain
        // answers and redirects.
        if (!location.isEmpty())
            headers.append({"Location", location});
        exchange->respond(status, headers, body);
    });
}

} // namespace

class TstOfficialAcademicCalendar : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void bundleFromTheIndexPage()
    {
        FakeWeb web;
        // One link is an absolute path, the other a bare file name. The first resolves against the
        // host, the second against the directory of the index page, which is why it ends up under
        // student_handbook.
        serveIndex(web, 200, indexPage("/attachment/file/cal_2026.pdf", "sched.pdf"));
        const OfficialAcademicCalendarRepository repository(kHost);
        const AcademicCalendarBundle bundle = awaitTask(repository.loadBundle());
        QCOMPARE(bundle.academicCalendar.uri, QUrl(QStringLiteral("https://registry.zuvi.test/attachment/file/cal_2026.pdf")));
        QCOMPARE(bundle.classSchedule.uri,
                 QUrl(QStringLiteral("https://registry.zuvi.test/current_students/student_handbook/sched.pdf")));
        // The file name does not come from the address, which ends in cal_2026.pdf. It is the
        // document's title with tidy spacing and a .pdf ending.
        QCOMPARE(bundle.academicCalendar.fileName, QStringLiteral("Academic Calendar for S1 of AY2026-27.pdf"));
    }

    // Anything wrong with the index gives the built-in addresses.
    void fallsBackToTheBuiltInBundle_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("not found") << 404 << QByteArray("<html></html>");
        // The calendar link alone is not enough: a bundle is built from both links or from
        // neither.
        QTest::newRow("missing link") << 200 << QByteArray("<a href=\"a.pdf\">Academic Calendar for S1 of AY2026-27.pdf</a>");
        // In this and the next three rows the schedule link is good and the calendar link is not.
        // One bad link discards both, so addresses from the page and built-in ones are not mixed.
        QTest::newRow("other host") << 200 << indexPage("https://evil.zuvi.test/a.pdf", "b.pdf");
        QTest::newRow("query") << 200 << indexPage("a.pdf?x=1", "b.pdf");
        QTest::newRow("other port") << 200 << indexPage("https://registry.zuvi.test:8443/a.pdf", "b.pdf");
        QTest::newRow("not a pdf") << 200 << indexPage("a.html", "b.pdf");
        // One byte over the limit is enough to give up on the page.
        QTest::newRow("too large") << 200 << QByteArray(OfficialAcademicCalendarRepository::kMaxIndexBytes + 1, 'x');
        QTest::newRow("empty") << 200 << QByteArray();
    }
    void fallsBackToTheBuiltInBundle()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        FakeWeb web;
        serveIndex(web, status, body);
        const OfficialAcademicCalendarRepository repository(kHost);
        // An unusable index is no error to the caller: the task finishes normally, and the whole
        // bundle is compared, not just its addresses.
        QCOMPARE(awaitTask(repository.loadBundle()), repository.fallbackBundle());
    }

    // Links resolve against the index page's own address, wherever the
    // redirects led; a redirect off the registry is refused.
    void redirectsStayOnTheRegistry()
    {
        const OfficialAcademicCalendarRepository repository(kHost);
        {
            FakeWeb web;
            serveIndex(web, 302, {}, "/moved.htm");
            web.on(QStringLiteral("https://registry.zuvi.test/moved.htm"), [](const std::shared_ptr<FakeExchange> &e) {
                e->respond(200, {{"Content-Type", "text/html"}}, indexPage("/a.pdf", "b.pdf"));
            });
            QCOMPARE(awaitTask(repository.loadBundle()).academicCalendar.uri,
                     QUrl(QStringLiteral("https://registry.zuvi.test/a.pdf")));
        }
        {
            FakeWeb web;
            serveIndex(web, 302, {}, "https://elsewhere.zuvi.test/index.htm");
            // The foreign host would answer with a usable page, so following the redirect would
            // give a different bundle. The single request counted below shows that it was not
            // contacted.
            web.on(QStringLiteral("https://elsewhere.zuvi.test/index.htm"), [](const std::shared_ptr<FakeExchange> &e) {
                e->respond(200, {{"Content-Type", "text/html"}}, indexPage("/a.pdf", "/b.pdf"));
            });
            QCOMPARE(awaitTask(repository.loadBundle()), repository.fallbackBundle());
            QCOMPARE(web.requests().size(), 1);
        }
    }

    // One PDF download over the registry site: what is accepted and what
    // fails with which message.
    void downloadsAPdf_data()
    {
        const QByteArray pdf = velmira::test::makeTestPdf({QStringLiteral("第一页"), QStringLiteral("第二页")});
        const qint64 limit = OfficialAcademicCalendarRepository::kMaxPdfBytes;
        // The limit itself is still allowed and one byte more is not. Both sizes are sent with a
        // declared length and without one, as the two cases are noticed at different moments: from
        // the head, or while the body arrives.
        const QByteArray exact = pdfOfSize(limit);
        const QByteArray over = pdfOfSize(limit + 1);
        const QString tooLarge = QStringLiteral("学校文件超过允许大小。");
        QTest::addColumn<FakeHandler>("handler");
        QTest::addColumn<QByteArray>("expected");
        QTest::addColumn<QString>("failure");
        QTest::newRow("pdf") << FakeWeb::reply(200, {{"Content-Type", "application/pdf"}}, pdf) << pdf << QString();
        QTest::newRow("declared at the limit") << FakeWeb::reply(200, {}, exact) << exact << QString();
        QTest::newRow("declared over the limit") << FakeWeb::reply(200, {}, over) << QByteArray() << tooLarge;
        QTest::newRow("counted at the limit") << undeclared(exact) << exact << QString();
        QTest::newRow("counted over the limit") << undeclared(over) << QByteArray() << tooLarge;
        // Status 200 is no proof of a document, since a login page arrives with the same status.
        // The content decides.
        QTest::newRow("html login page")
            << FakeWeb::reply(200, {{"Content-Type", "text/html"}}, "<html><form>login</form></html>") << QByteArray()
            << QStringLiteral("学校返回的内容不是 PDF。");
        // Lacks the hyphen of the "%PDF-" signature, so a check of the first four bytes alone
        // would let it through.
        QTest::newRow("almost pdf") << FakeWeb::reply(200, {}, "%PDF1.7 ...") << QByteArray()
                                    << QStringLiteral("学校返回的内容不是 PDF。");
        // An empty body has its own message and is not reported as something other than a PDF.
        QTest::newRow("empty") << FakeWeb::reply(200) << QByteArray() << QStringLiteral("学校文件内容为空。");
        QTest::newRow("server error") << FakeWeb::reply(503) << QByteArray() << QStringLiteral("学校文件返回 HTTP 503。");
        QTest::newRow("redirect without location") << FakeWeb::reply(302) << QByteArray()
                                                   << QStringLiteral("学校文件重定向无效。");
        // The target is on the right host but does not end in .pdf, so its address is refused:
        // redirect targets have to pass the same check as links.
        QTest::newRow("redirect to a page") << FakeWeb::redirect(302, "/f/page.htm") << QByteArray()
                                            << QStringLiteral("学校文件地址不受信任。");
    }
    void downloadsAPdf()
    {
        QFETCH(FakeHandler, handler);
        QFETCH(QByteArray, expected);
        QFETCH(QString, failure);
        FakeWeb web;
        web.on(kFile, handler);
        const OfficialAcademicCalendarRepository repository(kHost);
        const std::shared_ptr<HttpTransport> client = createAppHttpClient();
        if (failure.isEmpty()) {
            QByteArray received;
            // The exception is caught here so that the test fails with its text and names the
            // reason.
            try {
                received = awaitTask(repository.download(*client, QUrl(kFile), OfficialAcademicCalendarRepository::kMaxPdfBytes, true));
            } catch (const std::exception &e) {
                QFAIL(e.what());
            }
            QCOMPARE(received, expected);
        } else {
            QCOMPARE(failureOf(repository.download(*client, QUrl(kFile), OfficialAcademicCalendarRepository::kMaxPdfBytes, true)),
                     failure);
        }
        // Holds for the failing rows too, 503 included: download makes one attempt and leaves
        // repeating to its caller.
        QCOMPARE(web.requestsTo(kFile).size(), 1);
        QCOMPARE(web.requestsTo(kFile).first().header("Accept"), QByteArray("application/pdf"));
    }

    // A PDF whose framing breaks after 1000 bytes is a network failure (which
    // the loader retries), never a 1000-byte calendar.
    void brokenFramingIsANetworkFailure()
    {
        const QByteArray pdf = pdfOfSize(1000);
        const OfficialAcademicCalendarRepository repository(kHost);
        const std::shared_ptr<HttpTransport> client = createAppHttpClient();
        using Broken = FakeWeb::BrokenFraming;
        for (const auto how : {Broken::BadChunkSize, Broken::OverflowingChunkSize, Broken::MissingChunkTerminator,
                               Broken::ClosedInsideChunk, Broken::ShorterThanDeclared, Broken::FoldedChunked,
                               Broken::ClosedWithoutCloseNotify}) {
            FakeWeb web;
            web.on(kFile, FakeWeb::brokenBody(how, pdf, {{"Content-Type", "application/pdf"}}));
            // Stays empty if the download succeeds, so a truncated file accepted as a PDF fails
            // the comparison below instead of passing unnoticed.
            std::optional<HttpTransportException::Kind> kind;
            try {
                awaitTask(repository.download(*client, QUrl(kFile), OfficialAcademicCalendarRepository::kMaxPdfBytes, true));
            } catch (const HttpTransportException &e) {
                kind = e.kind();
            } catch (const std::exception &e) {
                QFAIL(e.what());
            }
            // The folded header is a violation of the protocol, while the other kinds look like a
            // connection that broke off. retryNetworkOperation repeats after either kind.
            QCOMPARE(kind, std::optional(how == Broken::FoldedChunked ? HttpTransportException::Kind::Protocol
                                                                      : HttpTransportException::Kind::Socket));
        }
    }

    // Three redirects within the site are followed, a fourth redirect answer
    // fails; a redirect to another host fails before it is followed.
    void redirectsArePdfChecked()
    {
        const QByteArray pdf = velmira::test::makeTestPdf({QStringLiteral("p")});
        const OfficialAcademicCalendarRepository repository(kHost);
        const std::shared_ptr<HttpTransport> client = createAppHttpClient();
        // With 3 hops the chain is r0, r1, r2 and then the PDF at r3. With 4, r3 is itself a
        // redirect and the download fails there without asking for r4. Both cases therefore end
        // after four requests.
        for (const int hops : {3, 4}) {
            FakeWeb web;
            for (int i = 0; i < hops; ++i) {
                // Alternates 301 and 307, so that permanent and temporary redirects are both
                // followed within one chain.
                web.on(QStringLiteral("https://registry.zuvi.test/r%1.pdf").arg(i),
                       FakeWeb::redirect(i % 2 ? 307 : 301, QStringLiteral("/r%1.pdf").arg(i + 1).toUtf8()));
            }
            web.on(QStringLiteral("https://registry.zuvi.test/r%1.pdf").arg(hops), FakeWeb::reply(200, {}, pdf));
            const QUrl start(QStringLiteral("https://registry.zuvi.test/r0.pdf"));
            if (hops == 3)
                QCOMPARE(awaitTask(repository.download(*client, start, OfficialAcademicCalendarRepository::kMaxPdfBytes, true)), pdf);
            else
                QCOMPARE(failureOf(repository.download(*client, start, OfficialAcademicCalendarRepository::kMaxPdfBytes, true)),
                         QStringLiteral("学校文件重定向无效。"));
            QCOMPARE(web.requests().size(), 4);
        }
        FakeWeb web;
        web.on(kFile, FakeWeb::redirect(302, "https://cdn.zuvi.test/doc.pdf"));
        // The other host would deliver a valid PDF. The refusal thus rests on the address alone,
        // and the one request counted shows that it came before any contact.
        web.on(QStringLiteral("https://cdn.zuvi.test/doc.pdf"), FakeWeb::reply(200, {}, pdf));
        QCOMPARE(failureOf(repository.download(*client, QUrl(kFile), OfficialAcademicCalendarRepository::kMaxPdfBytes, true)),
                 QStringLiteral("学校文件地址不受信任。"));
        QCOMPARE(web.requests().size(), 1);
    }

    // A document the index points to that fails is fetched again from its
    // built-in address; the built-in address is never tried twice.
    void loadRetriesAtTheBuiltInAddress()
    {
        const QByteArray calendar = velmira::test::makeTestPdf({QStringLiteral("calendar")});
        const QByteArray schedule = velmira::test::makeTestPdf({QStringLiteral("schedule")});
        const OfficialAcademicCalendarRepository repository(kHost);
        FakeWeb web;
        serveIndex(web, 200, indexPage("/new/cal.pdf", "/new/sched.pdf"));
        // The index points to a calendar address that answers with a login page, while the
        // schedule address works. Only the calendar has to fall back, so no handler is registered
        // for the built-in schedule.
        web.on(QStringLiteral("https://registry.zuvi.test/new/cal.pdf"),
               FakeWeb::reply(200, {{"Content-Type", "text/html"}}, "<html>登录</html>"));
        web.on(QStringLiteral("https://registry.zuvi.test/new/sched.pdf"), FakeWeb::reply(200, {}, schedule));
        web.on(kFallbackCalendar, FakeWeb::reply(200, {}, calendar));
        const AcademicCalendarSnapshot snapshot = awaitTask(repository.load());
        // The bundle in the snapshot still names the address from the index, although the bytes
        // came from the built-in one. Code that uses the snapshot cannot tell the source of the
        // bytes from this address.
        QCOMPARE(snapshot.bundle.academicCalendar.uri, QUrl(QStringLiteral("https://registry.zuvi.test/new/cal.pdf")));
        QCOMPARE(snapshot.academicCalendarBytes, calendar);
        QCOMPARE(snapshot.classScheduleBytes, schedule);
        QCOMPARE(web.requestsTo(kFallbackSchedule).size(), 0);

        // The index is gone: the built-in addresses are the first and only try.
        web.clearRequests();
        serveIndex(web, 404, {});
        // Takes the place of the answer registered for this address above, which makes the
        // calendar fail where it succeeded before.
        web.on(kFallbackCalendar, FakeWeb::reply(200, {{"Content-Type", "text/html"}}, "<html>登录</html>"));
        web.on(kFallbackSchedule, FakeWeb::reply(200, {}, schedule));
        try {
            awaitTask(repository.load());
            QFAIL("the load succeeded");
        } catch (const AcademicCalendarException &e) {
            QCOMPARE(e.message(), QStringLiteral("学校返回的内容不是 PDF。"));
        }
        // One request each: the failed address already was the built-in one, so there is nothing
        // else to fall back to.
        QCOMPARE(web.requestsTo(kFallbackCalendar).size(), 1);
        QCOMPARE(web.requestsTo(kFallbackSchedule).size(), 1);
    }

    // Both downloads run at once and to their end; the load fails with the
    // failure that came first, whichever document it belongs to.
    void loadFailsWithTheFirstFailure()
    {
        const OfficialAcademicCalendarRepository repository(kHost);
        FakeWeb web;
        serveIndex(web, 404, {});
        web.on(kFallbackCalendar, [](const std::shared_ptr<FakeExchange> &exchange) {
            // The calendar fails 400 ms late with 500, the schedule right away with 404. If the
            // load reported failures in the order of the documents, the message would name 500.
            exchange->after(std::chrono::milliseconds(400), [exchange] { exchange->respond(500); });
        });
        web.on(kFallbackSchedule, FakeWeb::reply(404));
        try {
            awaitTask(repository.load());
            QFAIL("the load succeeded");
        } catch (const AcademicCalendarException &e) {
            QCOMPARE(e.message(), QStringLiteral("学校文件返回 HTTP 404。"));
        }
        // The slower download had been started although the other one failed, and its 500 was not
        // followed by another try.
        QCOMPARE(web.requestsTo(kFallbackCalendar).size(), 1);
    }
};

QTEST_MAIN(TstOfficialAcademicCalendar)
#include "tst_official_academic_calendar.moc"
