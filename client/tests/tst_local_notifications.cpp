/*
 * Tests scheduled notifications across a real D-Bus session bus, with a fake server at the other
 * end. The server sits on a second connection under a test name, while the object under test uses
 * the ordinary session connection and a fake clock. A test schedules requests, advances the clock
 * to make them fire, and waits in the event loop for the server to record them. The server is
 * shared by the tests and reset before each one, and without a session bus they are skipped.
 */
#include "platform/local_notifications.h"
#include "support/async_test.h"
#include "support/fake_clock.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QTest>
#include <QTimeZone>

using namespace velmira;
using namespace std::chrono_literals;
using velmira::test::awaitTask;
using velmira::test::FakeClock;

namespace {

// Differs from the standard service name, so the tests neither reach nor displace the desktop's
// own notification server.
const QString kService = QStringLiteral("org.velmira.test.Notifications");

struct Shown {
    QString appName;
    QString summary;
    QString body;
};

} // namespace

// A notification server on its own bus connection, answering the two calls
// of the freedesktop.org notification interface that clients make.
class FakeNotificationServer : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // Tests may extend this list; init() puts it back to "body" alone.
    QStringList capabilities{QStringLiteral("body")};
    QList<Shown> shown;

public Q_SLOTS:
    QStringList GetCapabilities() { return capabilities; }
    // The parameter types and their order form the D-Bus signature that callers must match, so the
    // unnamed ones have to stay. The returned id is the new length of the list, so it starts at 1
    // and is never 0.
    uint Notify(const QString &appName, uint, const QString &, const QString &summary, const QString &body,
                const QStringList &, const QVariantMap &, int)
    {
        shown.append({appName, summary, body});
        return uint(shown.size());
    }
};

class LocalNotificationsTest : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<FakeNotificationServer> m_server;
    // Empty until initTestCase() has found a session bus, as a QDBusConnection cannot be made
    // without a name.
    std::optional<QDBusConnection> m_serverBus;

    QStringList summaries() const
    {
        QStringList out;
        for (const Shown &shown : m_server->shown)
            out.append(shown.summary);
        return out;
    }

    // Messages of one connection arrive in order: once a last notification
    // has arrived, anything fired before it has too.
    void fireSentinel(FakeClock &clock, FreedesktopLocalNotifications &notifications)
    {
        // Id 999 is used by no other request here, so the sentinel replaces none of them. Callers
        // then compare the whole list, where a notification that should have stayed silent would
        // stand before the sentinel.
        awaitTask(notifications.schedule(at(999, clock.now().plusSeconds(1), QStringLiteral("sentinel"))));
        clock.advance(1s);
        QTRY_VERIFY(summaries().contains(QStringLiteral("sentinel")));
    }

    // Builds a request that falls due at the given instant. The date is expressed in Shanghai time
    // whatever the machine's zone, but still names the same moment, so advancing the clock by the
    // same number of seconds reaches it anywhere.
    LocalNotificationRequest at(int id, Instant when, QString title = QStringLiteral("提醒"),
                                QString body = QStringLiteral("正文"))
    {
        return {id, std::move(title), std::move(body),
                QDateTime::fromMSecsSinceEpoch(when.millis(), QTimeZone("Asia/Shanghai")),
                {QStringLiteral("ddl_reminders"), QStringLiteral("DDL reminders"), QString()},
                QStringLiteral("payload")};
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (!QDBusConnection::sessionBus().isConnected())
            QSKIP("no D-Bus session bus");
        // A separate connection makes the calls travel over the bus as they would to another
        // process.
        m_serverBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("notification-server"));
        QVERIFY(m_serverBus->isConnected());
        m_server = std::make_unique<FakeNotificationServer>();
        // The object is registered before the service name, so it can already answer when the name
        // appears on the bus.
        QVERIFY(m_serverBus->registerObject(QStringLiteral("/org/freedesktop/Notifications"), m_server.get(),
                                            QDBusConnection::ExportAllSlots));
        QVERIFY(m_serverBus->registerService(kService));
    }

    // Runs before each test and each data row, so neither recorded notifications nor an added
    // capability carries over.
    void init()
    {
        m_server->shown.clear();
        m_server->capabilities = {QStringLiteral("body")};
    }

    void firesAtItsTimeWhileRunning()
    {
        FakeClock clock;
        FreedesktopLocalNotifications notifications(clock, QDBusConnection::sessionBus(), kService);
        // Scheduling before initialize() is refused with a logic_error.
        QVERIFY_THROWS_EXCEPTION(std::logic_error, awaitTask(notifications.schedule(at(1, clock.now()))));
        awaitTask(notifications.initialize({QStringLiteral("Velmira"), QStringLiteral("Orvath.Velmira"), QUuid()}));
        QCOMPARE(awaitTask(notifications.requestPermission()), std::nullopt);

        // The due times are 600 s for id 7, 86400 s for id 30 and 259200 s for id 12. The pending
        // list is expected in order of id, 7, 12, 30, which is neither the order of the calls nor
        // that of the due times.
        const Instant start = clock.now();
        awaitTask(notifications.schedule(at(30, start.plusSeconds(86400), QStringLiteral("明天"))));
        awaitTask(notifications.schedule(at(7, start.plusSeconds(600), QStringLiteral("十分钟"), QStringLiteral("第二行"))));
        awaitTask(notifications.schedule(at(12, start.plusSeconds(3 * 86400))));
        QCOMPARE(awaitTask(notifications.pendingIds()), QList<int>({7, 12, 30}));

        // One second short of 600 nothing may leave the pending list; the next second reaches the
        // due time exactly.
        clock.advance(599s);
        QCOMPARE(awaitTask(notifications.pendingIds()), QList<int>({7, 12, 30}));
        clock.advance(1s);
        // The clock fires the request at once, but the call reaches the server only through the
        // event loop.
        QTRY_COMPARE(m_server->shown.size(), 1);
        QCOMPARE(m_server->shown.first().appName, QStringLiteral("Velmira"));
        QCOMPARE(m_server->shown.first().summary, QStringLiteral("十分钟"));
        QCOMPARE(m_server->shown.first().body, QStringLiteral("第二行"));
        QCOMPARE(awaitTask(notifications.pendingIds()), QList<int>({12, 30}));

        awaitTask(notifications.cancel(12));
        // Four days pass the due times of both ids 30 and 12, so the cancelled one would show up
        // here if it were still alive.
        clock.advance(std::chrono::hours(24 * 4));
        QVERIFY(awaitTask(notifications.pendingIds()).isEmpty());
        fireSentinel(clock, notifications);
        QCOMPARE(summaries(), QStringList({"十分钟", "明天", "sentinel"}));
    }

    void sameIdReplacesAndCancelAllEmpties()
    {
        FakeClock clock;
        FreedesktopLocalNotifications notifications(clock, QDBusConnection::sessionBus(), kService);
        awaitTask(notifications.initialize({QStringLiteral("Velmira"), QString(), QUuid()}));
        awaitTask(notifications.schedule(at(5, clock.now().plusSeconds(3600), QStringLiteral("旧"))));
        awaitTask(notifications.schedule(at(5, clock.now().plusSeconds(7200), QStringLiteral("新"))));
        QCOMPARE(awaitTask(notifications.pendingIds()), QList<int>({5}));
        // This is the due time of the replaced request. The id stays pending because the new one
        // is due at 7200 s.
        clock.advance(3600s);
        QCOMPARE(awaitTask(notifications.pendingIds()), QList<int>({5}));
        clock.advance(3600s);
        QVERIFY(awaitTask(notifications.pendingIds()).isEmpty());

        awaitTask(notifications.schedule(at(6, clock.now().plusSeconds(60))));
        awaitTask(notifications.schedule(at(7, clock.now().plusSeconds(60))));
        awaitTask(notifications.cancelAll());
        QVERIFY(awaitTask(notifications.pendingIds()).isEmpty());
        // Goes well past the 60 s at which both cancelled requests were due.
        clock.advance(120s);
        fireSentinel(clock, notifications);
        QCOMPARE(summaries(), QStringList({"新", "sentinel"}));
    }

    // A server that announces "body-markup" would read <b> as formatting, so the body must reach
    // it escaped. One that does not would display the escapes literally, so it gets the text
    // unchanged.
    void bodyIsTextEvenWhereMarkupIsRead_data()
    {
        QTest::addColumn<bool>("markup");
        QTest::addColumn<QString>("expected");
        QTest::newRow("server reads markup") << true << "A &amp; B &lt;b&gt;x&lt;/b&gt;";
        QTest::newRow("plain-text server") << false << "A & B <b>x</b>";
    }
    void bodyIsTextEvenWhereMarkupIsRead()
    {
        QFETCH(bool, markup);
        QFETCH(QString, expected);

        // Added before the object under test exists, so the capability is there whenever it asks.
        if (markup)
            m_server->capabilities.append(QStringLiteral("body-markup"));
        FakeClock clock;
        FreedesktopLocalNotifications notifications(clock, QDBusConnection::sessionBus(), kService);
        awaitTask(notifications.initialize({QStringLiteral("Velmira"), QString(), QUuid()}));
        awaitTask(notifications.schedule(at(1, clock.now().plusSeconds(60), QStringLiteral("t"),
                                            QStringLiteral("A & B <b>x</b>"))));
        clock.advance(60s);
        QTRY_COMPARE(m_server->shown.size(), 1);
        QCOMPARE(m_server->shown.first().body, expected);
    }

    void reportsTheMachineZone()
    {
        FakeClock clock;
        FreedesktopLocalNotifications notifications(clock, QDBusConnection::sessionBus(), kService);
        // The zone can be read without initialize().
        QCOMPARE(awaitTask(notifications.localTimeZoneId()), QTimeZone::systemTimeZoneId());
    }
};

QTEST_GUILESS_MAIN(LocalNotificationsTest)
#include "tst_local_notifications.moc"
