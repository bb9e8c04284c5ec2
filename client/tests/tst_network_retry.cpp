/*
 * Runs scripted operations through retryNetworkOperation and checks how often they are tried, how
 * long it waits between tries and which result or failure comes out. RetryRun starts the run in
 * its constructor, and the test then moves the fake clock, since the next attempt begins when the
 * requested delay has passed. Two further tests leave the retry loop aside: one checks that the
 * app's HTTP client does not cut a silent exchange, the other which status codes count as worth
 * retrying.
 */
#include "core/format_error.h"
#include "services/network_retry.h"
#include "support/async_test.h"
#include "support/fake_clock.h"
#include "support/fake_web.h"

#include <QtTest>

using namespace std::chrono_literals;
using velmira::FormatError;
using velmira::HttpResponse;
using velmira::HttpTransportException;
using velmira::test::FakeClock;
using velmira::test::FakeExchange;
using velmira::test::FakeWeb;
using Kind = HttpTransportException::Kind;

namespace {

// One retry run driven by a fake clock. Each step of the script is what one
// attempt does: "ok:<n>" returns n (a negative n is a result the retry test
// rejects), "format" throws a FormatError, anything else throws the transport
// failure of that name. Failures carry the attempt number.
struct RetryRun {
    // The first attempt has already been made when the constructor returns, because a QCoro task
    // runs at once until it first has to wait. The lambdas keep a pointer to this object, so it
    // must not be moved.
    explicit RetryRun(QStringList steps) : script(std::move(steps))
    {
        auto operation = [this]() -> QCoro::Task<int> {
            // Counted before the step is chosen, so attempts are numbered from 1 while the script
            // is indexed from 0.
            const int attempt = ++attempts;
            const QString step = script.value(attempt - 1);
            const QString detail = QStringLiteral("attempt %1").arg(attempt);
            if (step.startsWith(u"ok:"))
                co_return step.mid(3).toInt();
            if (step == u"format")
                throw FormatError(detail);
            static const QHash<QString, Kind> kinds{
                {"timeout", Kind::Timeout}, {"socket", Kind::Socket},     {"protocol", Kind::Protocol},
                {"aborted", Kind::Aborted}, {"tls", Kind::Tls},           {"status", Kind::HttpStatus},
                {"large", Kind::TooLarge}};
            throw HttpTransportException(kinds.value(step), detail);
        };
        // The run comes in as a parameter and not as a capture. Captures live in the lambda
        // object, which is gone when the constructor returns, while parameters are kept with the
        // suspended coroutine.
        auto drive = [](RetryRun *run, std::function<QCoro::Task<int>()> op) -> QCoro::Task<> {
            try {
                run->value = co_await velmira::retryNetworkOperation<int>(
                    std::move(op), velmira::clockDelay(run->clock), [](const int &v) { return v < 0; });
            } catch (const HttpTransportException &error) {
                // Takes the last word of the detail, so a time-out with "attempt 3" becomes
                // "timeout#3". The number shows which attempt's failure came through.
                run->failure = QString::fromLatin1(velmira::toString(error.kind())) + u'#' + error.detail().section(u' ', -1);
            } catch (const FormatError &error) {
                run->failure = QStringLiteral("format#") + error.message().section(u' ', -1);
            }
            run->done = true;
        };
        task.emplace(drive(this, operation));
    }

    QStringList script;
    FakeClock clock;
    int attempts = 0;
    bool done = false;
    // Stays empty when the run ends in a failure, which is how outcomes() knows whether to compare
    // the value or the failure text.
    std::optional<int> value;
    QString failure;
    std::optional<QCoro::Task<>> task;
};

// Gives the waits the code asked for as plain millisecond counts, however far the test moved the
// clock.
QList<int> delaysOf(const FakeClock &clock)
{
    QList<int> out;
    for (auto d : clock.requestedDelays())
        out.append(int(d.count()));
    return out;
}

} // namespace

class TstNetworkRetry : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void waitsExactly300Then900()
    {
        RetryRun run({"timeout", "timeout", "ok:7"});
        QCOMPARE(run.attempts, 1);
        // Stops one millisecond short of the delay, then completes it: 299 + 1 = 300, and below
        // 899 + 1 = 900. The second delay is counted from the second attempt, not from the start.
        run.clock.advance(299ms);
        QCOMPARE(run.attempts, 1);
        run.clock.advance(1ms);
        QCOMPARE(run.attempts, 2);
        run.clock.advance(899ms);
        QCOMPARE(run.attempts, 2);
        QVERIFY(!run.done);
        run.clock.advance(1ms);
        QCOMPARE(run.attempts, 3);
        QVERIFY(run.done);
        QCOMPARE(run.value, 7);
    }

    void outcomes_data()
    {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<QList<int>>("delays");
        QTest::addColumn<QString>("outcome"); // "value:<n>" or "<kind>#<attempt>"
        const QList<int> both{300, 900};
        QTest::newRow("three time-outs: the third propagates")
            << QStringList{"timeout", "timeout", "timeout"} << 3 << both << "timeout#3";
        // Once the attempts are used up, a rejected result is returned as it is and not turned
        // into an error: -3, from the third attempt.
        QTest::newRow("rejected three times: third result returned")
            << QStringList{"ok:-1", "ok:-2", "ok:-3"} << 3 << both << "value:-3";
        QTest::newRow("accepted at once") << QStringList{"ok:1"} << 1 << QList<int>{} << "value:1";
        // The "ok:1" after a final failure is bait: if it were reached, the outcome would be
        // value:1 with two attempts.
        QTest::newRow("format error: no wait") << QStringList{"format", "ok:1"} << 1 << QList<int>{} << "format#1";
        QTest::newRow("TLS failure is final") << QStringList{"tls", "ok:1"} << 1 << QList<int>{} << "tls#1";
        QTest::newRow("refused status is final") << QStringList{"status", "ok:1"} << 1 << QList<int>{} << "http status#1";
        QTest::newRow("size limit is final") << QStringList{"large", "ok:1"} << 1 << QList<int>{} << "too large#1";
        QTest::newRow("socket then result") << QStringList{"socket", "ok:2"} << 2 << QList<int>{300} << "value:2";
        QTest::newRow("protocol, aborted, result")
            << QStringList{"protocol", "aborted", "ok:3"} << 3 << both << "value:3";
        // The earlier rejected result is not kept as a substitute; the failure of the second
        // attempt is what the caller gets.
        QTest::newRow("rejected result, then final failure")
            << QStringList{"ok:-1", "tls"} << 2 << QList<int>{300} << "tls#2";
        QTest::newRow("failure after rejected results")
            << QStringList{"ok:-1", "ok:-1", "socket"} << 3 << both << "socket#3";
    }
    void outcomes()
    {
        QFETCH(QStringList, script);
        QFETCH(int, attempts);
        QFETCH(QList<int>, delays);
        QFETCH(QString, outcome);
        RetryRun run(script);
        // One second covers the longest delay of 900 ms, so each pass allows one more attempt. The
        // bound of five ends the loop if a run never finishes, and the check below then fails.
        for (int i = 0; i < 5 && !run.done; ++i)
            run.clock.advance(1s);
        QVERIFY(run.done);
        QCOMPARE(run.attempts, attempts);
        QCOMPARE(delaysOf(run.clock), delays);
        QCOMPARE(run.value ? QStringLiteral("value:%1").arg(*run.value) : run.failure, outcome);
    }

    // The shared client bounds the connection phase only. Its expiry of idle
    // pooled connections must never cut an exchange that is merely silent,
    // before the head or within the body.
    void sharedClientNeverCutsASilentExchange()
    {
        const auto shared = velmira::createAppHttpClient();
        const velmira::HttpLimits &limits = shared->options().defaults;
        QCOMPARE(limits.connect, std::optional<std::chrono::milliseconds>(12s));
        QCOMPARE(shared->options().idleConnectionTimeout, std::optional<std::chrono::seconds>(15s));
        // These limits have to be unset, not merely large, for an exchange to stay silent for any
        // length of time.
        QVERIFY(!limits.head && !limits.body && !limits.total && !limits.inactivity && !limits.maxBodyBytes);

        FakeWeb web;
        web.on(QStringLiteral("https://quorel.zuvi.test/slow"), [](const std::shared_ptr<FakeExchange> &exchange) {
            // Silent for 1.3 s before the head and again between the halves of the body, each
            // longer than the idle expiry of 1 s set below. The declared length of 4 makes a reply
            // cut after "si" visible as incomplete.
            exchange->after(1300ms, [exchange] {
                exchange->writeHead(200, {{"Content-Length", "4"}});
                exchange->writeBody("si");
                exchange->after(1300ms, [exchange] { exchange->writeBody("lk"); });
            });
        });
        // The expiry at the stack's smallest unit, so that both silences
        // outlast it.
        const auto client = velmira::createAppDartHttpClient(
            [](velmira::HttpTransport::Options &options) { options.idleConnectionTimeout = 1s; });
        velmira::HttpRequest request;
        request.url = QUrl(QStringLiteral("https://quorel.zuvi.test/slow"));
        const HttpResponse response = velmira::test::awaitTask(client->send(request), 10000);
        QCOMPARE(response.status, 200);
        QCOMPARE(response.body, QByteArray("silk"));
    }

    void retryableStatuses()
    {
        // The whole range from 500 to 599 is sampled at both ends; below it 408, 425 and 429 are
        // retried, while 499, right next to the range, is not.
        for (int status : {408, 425, 429, 500, 502, 503, 599}) {
            HttpResponse response;
            response.status = status;
            QVERIFY2(velmira::isRetryableHttpResponse(response), qPrintable(QString::number(status)));
        }
        for (int status : {200, 204, 301, 400, 401, 404, 409, 499}) {
            HttpResponse response;
            response.status = status;
            QVERIFY2(!velmira::isRetryableHttpResponse(response), qPrintable(QString::number(status)));
        }
    }
};

QTEST_GUILESS_MAIN(TstNetworkRetry)
#include "tst_network_retry.moc"
