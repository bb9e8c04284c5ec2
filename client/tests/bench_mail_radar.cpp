// One radar pass over 2,000 mails with attachments in a Dovecot on loopback,
// the gateway answering at once. Prints the pass time, the longest stall of
// the UI thread, peak memory, what was stored and pushed, and one persist of
// the whole list into the on-disk preference file.
#include "core/preference_store.h"
#include "services/mail_radar_store.h"
#include "services/mail_service_io.h"
#include "support/test_images.h"
#include "support/mail_peers.h"
#include "support/mail_radar_fixture.h"

#include <QElapsedTimer>
#include <QImage>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

using namespace velmira;
using namespace velmira::test;

namespace {

QByteArray pngBytes()
{
    return velmira::test::filledPng(1600, 1200, QColor(40, 120, 200));
}

long peakKib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

class BenchMailRadar : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void twoThousandMails()
    {
        const int count = qEnvironmentVariableIntValue("VELMIRA_BENCH_MAILS") > 0
            ? qEnvironmentVariableIntValue("VELMIRA_BENCH_MAILS") : 2000;
        Radar r;
        DovecotPeer dovecot(trustedMailTestAuthority());
        const MailAccessCredentials alice = MailAccessCredentials::fromUserId(QStringLiteral("alice"),
                                                                             QStringLiteral("secret-1"));
        const QByteArray pdf = makeTestPdf({QStringLiteral("期中考试安排：11 月 3 日 上午 9:00")});
        const QByteArray png = pngBytes();
        const QDateTime base(QDate(2026, 9, 1), QTime(8, 0), Qt::UTC);
        dovecot.fillMaildir(alice.email, QStringLiteral("INBOX"), count, [&](int i) {
            const QByteArray date = base.addSecs(qint64(i) * 300).toString(Qt::RFC2822Date).toUtf8();
            const bool asPdf = i % 2 == 0;
            return radarTestMail(alice.email, QStringLiteral("课程通知 %1").arg(i), date,
                                 QStringLiteral("第 %1 号通知：请按时完成作业。").arg(i),
                                 asPdf ? QStringLiteral("notice.pdf") : QStringLiteral("photo.png"),
                                 asPdf ? "application/pdf" : "image/png", asPdf ? pdf : png);
        });

        MailServerSettings settings;
        settings.imapHost = DovecotPeer::host();
        settings.connectAddress = QStringLiteral("127.0.0.1");
        settings.imapConnectPort = dovecot.port();
        IoMailService service(settings);
        r.useMailbox(&service, alice);
        r.clock.setNow(Instant::fromDateTime(base.addDays(12)));
        auto radar = r.make();

        // The UI thread's longest gap between two 5 ms heartbeats.
        QElapsedTimer beat;
        qint64 longestStall = 0;
        QTimer heartbeat;
        heartbeat.setInterval(5);
        QObject::connect(&heartbeat, &QTimer::timeout, [&] {
            longestStall = std::max(longestStall, beat.restart());
        });
        beat.start();
        heartbeat.start();
        QElapsedTimer pass;
        pass.start();
        awaitTask(radar->scan(), 1800000);
        const qint64 passMs = pass.elapsed();
        heartbeat.stop();
        QVERIFY2(!radar->errorMessage(), qPrintable(radar->errorMessageText()));

        qint64 pushed = 0;
        for (const QByteArray &put : r.gateway.radarSnapshot().puts)
            pushed += put.size();
        qint64 stored = 0;
        for (const QString &key : r.preferences.keys())
            stored += r.preferences.getString(key).value_or(QString()).toUtf8().size();

        // One persist of every item into the file the client keeps.
        QTemporaryDir dir;
        JsonFilePreferenceStore file(dir.filePath(QStringLiteral("preferences.json")));
        SharedPreferencesMailRadarStore store([&file]() -> QCoro::Task<PreferenceStore *> { co_return &file; });
        const QList<MailRadarItem> items = radar->items();
        QElapsedTimer persist;
        persist.start();
        awaitTask(store.save(alice.userName, items));
        const qint64 persistMs = persist.elapsed();

        qInfo().noquote() << QStringLiteral(
                                 "mails %1, analysed %2, pass %3 ms (%4 ms per mail), longest UI stall %5 ms, peak RSS "
                                 "%6 MiB, stored %7 KiB, pushed %8 KiB in %9 snapshot writes, one persist of %10 items "
                                 "%11 ms")
                                 .arg(count)
                                 .arg(radar->analyzedCount())
                                 .arg(passMs)
                                 .arg(double(passMs) / count, 0, 'f', 1)
                                 .arg(longestStall)
                                 .arg(peakKib() / 1024)
                                 .arg(stored / 1024)
                                 .arg(pushed / 1024)
                                 .arg(r.gateway.radarSnapshot().puts.size())
                                 .arg(items.size())
                                 .arg(persistMs);
        awaitTask(service.close());
    }
};

QTEST_MAIN(BenchMailRadar)
#include "bench_mail_radar.moc"
