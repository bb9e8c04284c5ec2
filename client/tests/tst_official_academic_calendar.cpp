#include "services/official_academic_calendar_repository.h"
#include "support/async_test.h"
#include "support/fake_web.h"

#include <QtTest>

using namespace velmira;
using velmira::test::awaitTask;
using velmira::test::FakeExchange;
using velmira::test::FakeWeb;

namespace {

const QString kHost = QStringLiteral("registry.zuvi.test");
const QString kIndex = QStringLiteral("https://registry.zuvi.test/current_students/student_handbook/Academic_Calendar.htm");

QByteArray indexPage(const QByteArray &calendarHref, const QByteArray &scheduleHref)
{
    return "<html><body><ul>"
           "<li><a href=\"" + calendarHref + "\">Academic  Calendar for S1 of AY2026-27 (PDF)</a></li>"
           "<li><a href=\"" + scheduleHref + "\">class schedule for s1 of ay2026-27.pdf</a></li>"
           "</ul></body></html>";
}

void serveIndex(FakeWeb &web, int status, const QByteArray &body, const QByteArray &location = {})
{
    web.on(kIndex, [status, body, location](const std::shared_ptr<FakeExchange> &exchange) {
        velmira::test::FakeHeaders headers{{"Content-Type", "text/html"}};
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
        serveIndex(web, 200, indexPage("/attachment/file/cal_2026.pdf", "sched.pdf"));
        const OfficialAcademicCalendarRepository repository(kHost);
        const AcademicCalendarBundle bundle = awaitTask(repository.loadBundle());
        QCOMPARE(bundle.academicCalendar.uri, QUrl(QStringLiteral("https://registry.zuvi.test/attachment/file/cal_2026.pdf")));
        QCOMPARE(bundle.classSchedule.uri,
                 QUrl(QStringLiteral("https://registry.zuvi.test/current_students/student_handbook/sched.pdf")));
        QCOMPARE(bundle.academicCalendar.fileName, QStringLiteral("Academic Calendar for S1 of AY2026-27.pdf"));
    }

    // Anything wrong with the index gives the built-in addresses.
    void fallsBackToTheBuiltInBundle_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("not found") << 404 << QByteArray("<html></html>");
        QTest::newRow("missing link") << 200 << QByteArray("<a href=\"a.pdf\">Academic Calendar for S1 of AY2026-27.pdf</a>");
        QTest::newRow("other host") << 200 << indexPage("https://evil.zuvi.test/a.pdf", "b.pdf");
        QTest::newRow("query") << 200 << indexPage("a.pdf?x=1", "b.pdf");
        QTest::newRow("other port") << 200 << indexPage("https://registry.zuvi.test:8443/a.pdf", "b.pdf");
        QTest::newRow("not a pdf") << 200 << indexPage("a.html", "b.pdf");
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
            web.on(QStringLiteral("https://elsewhere.zuvi.test/index.htm"), [](const std::shared_ptr<FakeExchange> &e) {
                e->respond(200, {{"Content-Type", "text/html"}}, indexPage("/a.pdf", "/b.pdf"));
            });
            QCOMPARE(awaitTask(repository.loadBundle()), repository.fallbackBundle());
            QCOMPARE(web.requests().size(), 1);
        }
    }
};

QTEST_GUILESS_MAIN(TstOfficialAcademicCalendar)
#include "tst_official_academic_calendar.moc"
