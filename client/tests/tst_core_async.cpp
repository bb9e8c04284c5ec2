#include "core/clock.h"
#include "core/detached_task.h"
#include "core/lifetime.h"
#include "core/logging.h"
#include "core/serial_chain.h"
#include "core/single_flight.h"
#include "core/worker_job.h"
#include "support/async_test.h"
#include "support/fake_clock.h"

#include <QElapsedTimer>
#include <QtTest>

#include <atomic>
#include <memory>
#include <new>
#include <stdexcept>

using namespace std::chrono_literals;
using velmira::Instant;
using velmira::SerialChain;
using velmira::SingleFlight;
using velmira::test::awaitTask;
using velmira::test::FakeClock;

namespace {

// Records when a coroutine reached its end, so tests can observe progress
// without awaiting it.
struct Probe {
    QStringList events;
};

// What the detached start logged, with the category it logged under.
QStringList g_logged;
void recordMessage(QtMsgType, const QMessageLogContext &context, const QString &message)
{
    g_logged << QString::fromUtf8(context.category) + QStringLiteral(": ") + message;
}

QCoro::Task<> waitThenLog(velmira::Clock &clock, std::chrono::milliseconds d, Probe &probe, QString name)
{
    co_await clock.delay(d);
    probe.events << name;
}

} // namespace

class TstCoreAsync : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void fakeClockCompletesDelaysInDueOrderOnlyWhenAdvanced()
    {
        FakeClock clock(Instant::fromSeconds(100));
        Probe probe;
        auto late = waitThenLog(clock, 900ms, probe, QStringLiteral("late"));
        auto early = waitThenLog(clock, 300ms, probe, QStringLiteral("early"));
        auto alsoEarly = waitThenLog(clock, 300ms, probe, QStringLiteral("alsoEarly"));
        QCOMPARE(clock.pendingDelays(), 3);

        clock.advance(299ms);
        QVERIFY(probe.events.isEmpty());
        clock.advance(1ms);
        QCOMPARE(probe.events, (QStringList{"early", "alsoEarly"}));
        QCOMPARE(clock.now(), Instant::fromMillis(100'300));

        clock.advance(10s);
        QCOMPARE(probe.events, (QStringList{"early", "alsoEarly", "late"}));
        QCOMPARE(clock.now(), Instant::fromMillis(110'300));
        QCOMPARE(clock.requestedDelays(), (QList<std::chrono::milliseconds>{900ms, 300ms, 300ms}));
    }

    void fakeClockHonoursDelaysStartedDuringAnAdvance()
    {
        FakeClock clock;
        const Instant start = clock.now();
        QList<Instant> wokeAt;
        auto chain = [](FakeClock &c, QList<Instant> &log) -> QCoro::Task<> {
            co_await c.delay(100ms);
            log << c.now();
            co_await c.delay(100ms);
            log << c.now();
            co_await c.delay(100ms);
            log << c.now();
        };
        auto task = chain(clock, wokeAt);
        clock.advance(250ms);
        QCOMPARE(wokeAt, (QList<Instant>{start.plusMillis(100), start.plusMillis(200)}));
        QCOMPARE(clock.pendingDelays(), 1);
        clock.advance(50ms);
        QCOMPARE(wokeAt.size(), 3);
        QVERIFY(task.isReady());
    }

    void systemClockDelayWaitsAtLeastTheDuration()
    {
        velmira::SystemClock clock;
        const Instant before = clock.now();
        QElapsedTimer elapsed;
        elapsed.start();
        awaitTask(clock.delay(20ms));
        QVERIFY(elapsed.elapsed() >= 20);
        QVERIFY(clock.now().micros() - before.micros() >= 20'000);
        awaitTask(clock.delay(-5ms)); // completes, does not hang
    }

    void singleFlightSharesOnePendingResult()
    {
        FakeClock clock;
        SingleFlight<QString> flight;
        int calls = 0;
        auto operation = [&]() -> QCoro::Task<QString> {
            const int n = ++calls;
            co_await clock.delay(10ms);
            co_return QStringLiteral("result %1").arg(n);
        };
        auto first = flight.run(operation);
        auto second = flight.run(operation);
        QVERIFY(flight.isRunning());
        QCOMPARE(calls, 1);
        clock.advance(10ms);
        QVERIFY(!flight.isRunning());
        QCOMPARE(awaitTask(std::move(first)), QStringLiteral("result 1"));
        QCOMPARE(awaitTask(std::move(second)), QStringLiteral("result 1"));

        // Once finished, the next call runs the operation again.
        auto third = flight.run(operation);
        QCOMPARE(calls, 2);
        clock.advance(10ms);
        QCOMPARE(awaitTask(std::move(third)), QStringLiteral("result 2"));
    }

    void singleFlightSharesTheFailureAndRecovers()
    {
        FakeClock clock;
        SingleFlight<int> flight;
        bool fail = true;
        auto operation = [&]() -> QCoro::Task<int> {
            co_await clock.delay(5ms);
            if (fail)
                throw std::runtime_error("boom");
            co_return 7;
        };
        auto a = flight.run(operation);
        auto b = flight.run(operation);
        clock.advance(5ms);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, awaitTask(std::move(a)));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, awaitTask(std::move(b)));

        fail = false;
        auto c = flight.run(operation);
        clock.advance(5ms);
        QCOMPARE(awaitTask(std::move(c)), 7);
    }

    void singleFlightHandlesOperationsThatFinishAtOnce()
    {
        SingleFlight<void> flight;
        int calls = 0;
        auto immediate = [&]() -> QCoro::Task<> {
            ++calls;
            co_return;
        };
        awaitTask(flight.run(immediate));
        awaitTask(flight.run(immediate));
        QCOMPARE(calls, 2);

        auto throwsAtCall = []() -> QCoro::Task<> { throw std::logic_error("not a coroutine failure"); };
        QVERIFY_THROWS_EXCEPTION(std::logic_error, awaitTask(flight.run(throwsAtCall)));
        QVERIFY(!flight.isRunning());
    }

    void singleFlightMayBeDestroyedWhileRunning()
    {
        FakeClock clock;
        auto flight = std::make_unique<SingleFlight<int>>();
        auto task = flight->run([&]() -> QCoro::Task<int> {
            co_await clock.delay(1ms);
            co_return 3;
        });
        flight.reset();
        clock.advance(1ms);
        QCOMPARE(awaitTask(std::move(task)), 3);
    }

    void serialChainRunsOperationsOneAfterAnother()
    {
        FakeClock clock;
        SerialChain chain;
        QStringList log;
        auto step = [&](QString name, std::chrono::milliseconds d, bool fail) {
            return [&clock, &log, name, d, fail]() -> QCoro::Task<QString> {
                log << name + QStringLiteral(" start");
                co_await clock.delay(d);
                log << name + QStringLiteral(" end");
                if (fail)
                    throw std::runtime_error(name.toStdString());
                co_return name;
            };
        };
        QVERIFY(chain.isIdle());
        auto a = chain.run(step(QStringLiteral("a"), 50ms, false));
        auto b = chain.run(step(QStringLiteral("b"), 10ms, true));
        auto c = chain.run(step(QStringLiteral("c"), 10ms, false));
        QVERIFY(!chain.isIdle());
        QCOMPARE(log, QStringList{"a start"});
        clock.advance(50ms);
        QCOMPARE(log, (QStringList{"a start", "a end", "b start"}));
        clock.advance(10ms);
        clock.advance(10ms);
        QCOMPARE(log, (QStringList{"a start", "a end", "b start", "b end", "c start", "c end"}));
        QVERIFY(chain.isIdle());

        QCOMPARE(awaitTask(std::move(a)), QStringLiteral("a"));
        // b's failure reaches only b's caller; c still ran and succeeded.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, awaitTask(std::move(b)));
        QCOMPARE(awaitTask(std::move(c)), QStringLiteral("c"));
    }

    void serialChainWhenIdleWaitsForQueuedWork()
    {
        FakeClock clock;
        SerialChain chain;
        int finished = 0;
        auto op = [&]() -> QCoro::Task<> {
            co_await clock.delay(5ms);
            ++finished;
        };
        auto first = chain.run(op);
        auto second = chain.run(op);
        auto idle = chain.whenIdle();
        QVERIFY(!idle.isReady());
        clock.advance(5ms);
        QVERIFY(!idle.isReady());
        clock.advance(5ms);
        QVERIFY(idle.isReady());
        QCOMPARE(finished, 2);
    }

    void guardReadsFalseOnceItsOwnerEndsOrIsGone()
    {
        QVERIFY(!velmira::Lifetime::Guard());

        auto owner = std::make_unique<velmira::Lifetime>();
        const velmira::Lifetime::Guard early = owner->guard();
        const velmira::Lifetime::Guard copy = early;
        QVERIFY(early && copy.alive() && owner->alive());
        owner->end();
        QVERIFY(!early && !copy && !owner->guard() && !owner->alive());

        // The usual case: work resumes after its owner was destroyed and must
        // see so without touching it.
        FakeClock clock;
        auto other = std::make_unique<velmira::Lifetime>();
        QStringList events;
        auto work = [](velmira::Lifetime::Guard alive, FakeClock &clock, QStringList &events) -> QCoro::Task<> {
            co_await clock.delay(10ms);
            events << (alive ? QStringLiteral("alive") : QStringLiteral("gone"));
        }(other->guard(), clock, events);
        other.reset();
        clock.advance(10ms);
        QCOMPARE(events, QStringList{QStringLiteral("gone")});
    }

    void detachedStartLogsAnEscapingFailureUnderItsCategory_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QStringList>("logged");
        QTest::newRow("error") << 0
                               << QStringList{QStringLiteral("velmira.mail: mail: refreshFolder failed: 连接已断开。")};
        QTest::newRow("unknown type")
            << 1 << QStringList{QStringLiteral("velmira.mail: mail: refreshFolder failed: unknown error")};
        QTest::newRow("cancel is quiet") << 2 << QStringList{};
        QTest::newRow("success is quiet") << 3 << QStringList{};
        // An escaping failure's text is logged as every failure line is: no
        // login of a web address in it reaches the log.
        QTest::newRow("login in an address") << 4 << QStringList{QStringLiteral(
                   "velmira.mail: mail: refreshFolder failed: 无法打开 https://mail.zuvi.edu.cn/box#")};
    }

    void detachedStartLogsAnEscapingFailureUnderItsCategory()
    {
        QFETCH(int, kind);
        QFETCH(QStringList, logged);
        FakeClock clock;
        g_logged.clear();
        const QtMessageHandler previous = qInstallMessageHandler(recordMessage);
        // Fails after an await, long after the start returned.
        velmira::startDetached(
            [](FakeClock &clock, int kind) -> QCoro::Task<> {
                co_await clock.delay(5ms);
                if (kind == 0)
                    throw std::runtime_error("连接已断开。");
                if (kind == 1)
                    throw 42;
                if (kind == 2)
                    throw velmira::OperationCancelled();
                if (kind == 4)
                    throw std::runtime_error("无法打开 https://alice:Secret9@mail.zuvi.edu.cn/box");
            }(clock, kind),
            velmira::lcMail, "refreshFolder");
        const QStringList beforeFailure = g_logged;
        clock.advance(5ms);
        qInstallMessageHandler(previous);
        QVERIFY(beforeFailure.isEmpty());
        QCOMPARE(g_logged, logged);
        QVERIFY(!g_logged.join(QString()).contains(QStringLiteral("Secret9")));
    }

    // A pool thread rethrows what leaves a job, which ends the program: a
    // job that runs out of memory ends alone, logged, and the pool goes on.
    void aFailingWorkerJobEndsAlone()
    {
        g_logged.clear();
        const QtMessageHandler previous = qInstallMessageHandler(recordMessage);
        velmira::startOnWorker([] { throw std::bad_alloc(); }, velmira::lcPlatform, "releasing memory");
        velmira::startOnWorker([] { throw 7; }, velmira::lcPlatform, "releasing memory");
        QThreadPool::globalInstance()->waitForDone();
        std::atomic<bool> ran = false;
        velmira::startOnWorker([&ran] { ran = true; }, velmira::lcPlatform, "a later job");
        QThreadPool::globalInstance()->waitForDone();
        qInstallMessageHandler(previous);
        QVERIFY(ran);
        QCOMPARE(g_logged.size(), 2);
        for (const QString &line : g_logged)
            QVERIFY2(line.startsWith(QStringLiteral("velmira.platform: ")) && line.contains(QStringLiteral("releasing memory")),
                     qPrintable(line));
    }
};

QTEST_GUILESS_MAIN(TstCoreAsync)
#include "tst_core_async.moc"
