// moc cannot parse the coroutine headers; it needs none of their types.
#ifndef Q_MOC_RUN
#include "mail/services/mail_sender_avatar_service.h"
#include "support/async_test.h"
#include "support/fake_clock.h"
#endif

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using namespace velmira;
using namespace velmira::test;

namespace {

const MailDomains kDomains{QStringLiteral("zuvi.edu.cn"), QStringLiteral("mail.zuvi.edu.cn")};

struct Fixture {
    QTemporaryDir dir;
    FakeClock clock;
    QStringList lookups;
    QStringList downloads;
    bool photoFound = true;
    bool rememberMiss = true;
    bool holdDownloads = false;
    QList<AsyncOutcome<void>> held;
    std::unique_ptr<IoMailSenderAvatarService> service;

    Fixture()
    {
        IoMailSenderAvatarService::Collaborators c;
        c.cacheDirectory = [this] { return dir.filePath(QStringLiteral("mail_teacher_avatars_v1")); };
        c.findPhotoUrl = [this](QString address) -> QCoro::Task<IoMailSenderAvatarService::Lookup> {
            lookups << address;
            if (!photoFound)
                co_return IoMailSenderAvatarService::Lookup{std::nullopt, rememberMiss};
            co_return IoMailSenderAvatarService::Lookup{QUrl(QStringLiteral("https://staff.zuvi.edu.cn/") + address),
                                                        false};
        };
        c.downloadPhoto = [this](QUrl url) -> QCoro::Task<QByteArray> {
            downloads << url.path();
            if (holdDownloads) {
                AsyncOutcome<void> gate;
                held << gate;
                co_await gate;
            }
            co_return QByteArray("photo:") + url.path().toUtf8();
        };
        c.compress = [](QByteArray bytes) -> QCoro::Task<std::optional<QByteArray>> {
            co_return QByteArray("png:") + bytes;
        };
        c.clock = &clock;
        c.domains = kDomains;
        service = std::make_unique<IoMailSenderAvatarService>(std::move(c));
    }

    QString file(const QString &address, const QString &suffix) const
    {
        return QDir(dir.filePath(QStringLiteral("mail_teacher_avatars_v1")))
            .filePath(teacherportrait::cacheStem(address) + suffix);
    }
    void put(const QString &address, const QString &suffix, const QByteArray &bytes, qint64 ageSeconds)
    {
        QDir().mkpath(dir.filePath(QStringLiteral("mail_teacher_avatars_v1")));
        QFile f(file(address, suffix));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.close();
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.setFileTime(clock.now().toDateTimeUtc().addSecs(-ageSeconds), QFileDevice::FileModificationTime));
    }
    std::optional<QByteArray> load(const QString &sender) { return awaitTask(service->loadThumbnail(sender)); }
};

const QString kWang = QStringLiteral("wang@zuvi.edu.cn");

} // namespace

class MailSenderAvatarServiceTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void sendersOutsideAreNeverLookedUp()
    {
        Fixture f;
        // Nor is what only looks like an address inside a link: its login or
        // its path.
        for (const char *sender : {"alice@mail.zuvi.edu.cn", "x@gmail.com", "教务处", "https://sam:NamePw7@x.zuvi.edu.cn/",
                                   "王老师 <https://sam:NamePw7@x.zuvi.edu.cn/>", "ftp://sam:NamePw7@ftp.zuvi.edu.cn",
                                   "sam:NamePw7@x.zuvi.edu.cn", "https://x.zuvi.edu.cn/~wang@zuvi.edu.cn"})
            QVERIFY(!f.load(QString::fromUtf8(sender)));
        QVERIFY2(f.lookups.isEmpty(), qPrintable(f.lookups.join(u' ')));
        QVERIFY(!QDir(f.dir.filePath(QStringLiteral("mail_teacher_avatars_v1"))).exists());
        // A real address beside a link is still asked about.
        QVERIFY(f.load(QStringLiteral("王老师 https://sam:NamePw7@x.zuvi.edu.cn/ wang@zuvi.edu.cn")));
        QCOMPARE(f.lookups, QStringList{kWang});
    }

    void freshFilesAnswerWithoutTheNetwork()
    {
        Fixture f;
        f.put(kWang, QStringLiteral(".png"), "cached", IoMailSenderAvatarService::kFreshSeconds);
        QCOMPARE(f.load(QStringLiteral("王老师 <WANG@zuvi.edu.cn>")), std::optional<QByteArray>("cached"));
        QVERIFY(f.lookups.isEmpty());

        // One second older: looked up again; the new thumbnail replaces it.
        Fixture g;
        g.put(kWang, QStringLiteral(".png"), "old", IoMailSenderAvatarService::kFreshSeconds + 1);
        QCOMPARE(g.load(kWang), std::optional<QByteArray>("png:photo:/" + kWang.toUtf8()));
        QCOMPARE(g.lookups, QStringList{kWang});

        // A fresh marker hides an expired thumbnail.
        Fixture h;
        h.put(kWang, QStringLiteral(".png"), "old", IoMailSenderAvatarService::kFreshSeconds + 1);
        h.put(kWang, QStringLiteral(".missing"), QByteArray(), IoMailSenderAvatarService::kMissSeconds);
        QVERIFY(!h.load(kWang));
        QVERIFY(h.lookups.isEmpty());
    }

    void thumbnailSizeCaps()
    {
        Fixture f;
        f.put(kWang, QStringLiteral(".png"), QByteArray(98'304, 'x'), 0);
        QCOMPARE(f.load(kWang)->size(), 98'304);
        Fixture g;
        g.put(kWang, QStringLiteral(".png"), QByteArray(98'305, 'x'), 0);
        QCOMPARE(g.load(kWang), std::optional<QByteArray>("png:photo:/" + kWang.toUtf8()));
    }

    void missesAreRememberedOnlyWhenTheDirectoryAnswered()
    {
        Fixture f;
        f.photoFound = false;
        f.put(kWang, QStringLiteral(".png"), "stale", IoMailSenderAvatarService::kFreshSeconds + 10);
        QCOMPARE(f.load(kWang), std::optional<QByteArray>("stale")); // the stale picture stands in
        QVERIFY(QFile::exists(f.file(kWang, QStringLiteral(".missing"))));

        Fixture g;
        g.photoFound = false;
        g.rememberMiss = false;
        QVERIFY(!g.load(kWang));
        QVERIFY(!QFile::exists(g.file(kWang, QStringLiteral(".missing"))));
    }

    void memoryKeepsTheNewest48()
    {
        Fixture f;
        for (int i = 0; i < 50; ++i)
            QVERIFY(f.load(QStringLiteral("t%1@zuvi.edu.cn").arg(i)));
        const QStringList memory = f.service->memoryAddresses();
        QCOMPARE(memory.size(), 48);
        QCOMPARE(memory.first(), QStringLiteral("t2@zuvi.edu.cn"));
        const int lookups = int(f.lookups.size());
        QVERIFY(f.load(QStringLiteral("t49@zuvi.edu.cn")));
        QCOMPARE(f.lookups.size(), lookups);
    }

    void fourLoadsAtOnceAndOnePerAddress()
    {
        Fixture f;
        f.holdDownloads = true;
        std::vector<QCoro::Task<std::optional<QByteArray>>> tasks;
        for (int i = 0; i < 5; ++i)
            tasks.push_back(f.service->loadThumbnail(QStringLiteral("t%1@zuvi.edu.cn").arg(i)));
        tasks.push_back(f.service->loadThumbnail(QStringLiteral("T0@zuvi.edu.cn")));
        QCoreApplication::processEvents();
        QCOMPARE(f.downloads.size(), 4);
        QCOMPARE(f.service->runningLoads(), 4);
        AsyncOutcome<void> first = f.held.takeFirst();
        first.setValue();
        QCoreApplication::processEvents();
        QCOMPARE(f.downloads.size(), 5); // the fifth starts when one ends
        while (!f.held.isEmpty()) {
            AsyncOutcome<void> next = f.held.takeFirst();
            next.setValue();
        }
        for (auto &task : tasks)
            QVERIFY(awaitTask(std::move(task)));
        QCOMPARE(f.lookups.count(QStringLiteral("t0@zuvi.edu.cn")), 1);
        QCOMPARE(f.service->runningLoads(), 0);
    }
};

QTEST_GUILESS_MAIN(MailSenderAvatarServiceTest)
#include "tst_mail_sender_avatar_service.moc"
