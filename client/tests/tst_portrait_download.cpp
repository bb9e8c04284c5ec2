// moc cannot parse the coroutine headers; it needs none of their types.
#ifndef Q_MOC_RUN
#include "core/format_error.h"
#include "core/http_transport.h"
#include "config/app_config.h"
#include "mail/services/mail_recipient_directory.h"
#include "mail/services/mail_sender_avatar_service.h"
#include "support/test_images.h"
#include "support/async_test.h"
#include "support/fake_clock.h"
#include "support/fake_gateway.h"
#include "support/fake_known_folders.h"
#include "support/fake_web.h"
#endif

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

using namespace velmira;
using namespace velmira::test;

namespace {

// No trailing slash, so paths are appended with a leading one. The host must be the build's staff
// profile host, which initTestCase checks.
const QString kStaff = QStringLiteral("https://faculty.zuvi.edu.cn");

QByteArray pngOf(int width, int height, QColor color = Qt::red)
{
    return filledPng(width, height, color);
}

const FakeHeaders kPng{{"Content-Type", "image/png"}};

// Waits that end at once but are counted.
struct Waits {
    // The requested waits in milliseconds, in the order they were asked for. An empty list means
    // the download never waited to retry.
    QList<qint64> millis;
    // The returned function writes into this object, so the Waits must outlive the download it is
    // passed to.
    NetworkDelay delay()
    {
        // The body has no co_await, so a wait of 900 ms is recorded and finishes without sleeping.
        return [this](std::chrono::milliseconds duration) -> QCoro::Task<> {
            millis << duration.count();
            co_return;
        };
    }
};

// Builds the same kind of check for every test from the hosts compiled into the build. The
// function holds its own copy of the hosts, so it stays valid after this one returns.
PortraitUrlTest buildHosts()
{
    const teacherportrait::PortraitHosts hosts = teacherportrait::PortraitHosts::fromBuild();
    return [hosts](const QUrl &url) { return teacherportrait::isAllowedPhotoUrl(url, hosts); };
}

// Every profile gets the same name, so in the lookup rows only the address and the photo can
// decide who matches.
OfficialTeacherProfile teacher(const QString &email, const QString &photo)
{
    OfficialTeacherProfile profile;
    profile.name = QStringLiteral("王老师");
    profile.email = email;
    profile.photoUrl = photo;
    return profile;
}

} // namespace

class TestPortraitDownload : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this before the other tests and skips them if it fails. A build configured with
    // another staff host therefore stops here with one clear message instead of failing in each
    // test.
    void initTestCase()
    {
        QCOMPARE(teacherportrait::PortraitHosts::fromBuild().staffProfile, QStringLiteral("faculty.zuvi.edu.cn"));
    }

    // Each row serves /p0 (and, when it redirects, /p1 … /pN) and names what
    // the download ends in: the body's size, or the failure's text.
    void download_data()
    {
        QTest::addColumn<int>("redirects");
        QTest::addColumn<QString>("finalLocation");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<int>("bodyBytes");
        QTest::addColumn<bool>("declareLength");
        QTest::addColumn<QString>("expected");

        // 2 MiB, that is 2 * 1024 * 1024 bytes.
        const int cap = 2'097'152;
        // /p0, /p1 and /p2 redirect and /p3 answers with the image, so three redirects are still
        // followed.
        QTest::newRow("three redirects, then the image")
            << 3 << QString() << QByteArray("image/png") << 1000 << true << "1000";
        // Here /p3 redirects as well. That fourth redirect is the one refused, although /p4 would
        // have served a good image.
        QTest::newRow("a fourth redirect") << 4 << QString() << QByteArray("image/png") << 1000 << true
                                           << "Invalid teacher portrait redirect";
        // The target shares the parent domain with the staff host, which is not enough: each hop
        // must pass the host check again.
        QTest::newRow("redirect off the allowed hosts")
            << 1 << "https://cdn.zuvi.edu.cn/p.png" << QByteArray("image/png") << 1000 << true
            << "Unsupported teacher portrait redirect";
        // The host is the allowed one and only the scheme differs, so a redirect cannot step down
        // from https.
        QTest::newRow("redirect to plain http")
            << 1 << "http://faculty.zuvi.edu.cn/p.png" << QByteArray("image/png") << 1000 << true
            << "Unsupported teacher portrait redirect";
        // No length is declared, so the limit can only be kept by counting bytes as they arrive.
        // Exactly 2,097,152 bytes are still accepted. The body is plain 'x' bytes, so the download
        // judges the type by its header and not by the content.
        QTest::newRow("exactly the cap") << 0 << QString() << QByteArray("image/jpeg") << cap << false
                                         << QString::number(cap);
        QTest::newRow("one byte over while streaming")
            << 0 << QString() << QByteArray("image/png") << cap + 1 << false << "Teacher portrait is too large";
        // One byte too many gives the same text whether the length was announced or only found
        // while reading.
        QTest::newRow("declared one byte over")
            << 0 << QString() << QByteArray("image/png") << cap + 1 << true << "Teacher portrait is too large";
        QTest::newRow("not an image") << 0 << QString() << QByteArray("text/html") << 10 << true
                                      << "Teacher portrait is not an image";
        // An empty value makes the test leave the header out altogether. A missing type is refused
        // just like a wrong one.
        QTest::newRow("no content type") << 0 << QString() << QByteArray() << 10 << true
                                         << "Teacher portrait is not an image";
    }
    void download()
    {
        QFETCH(int, redirects);
        QFETCH(QString, finalLocation);
        QFETCH(QByteArray, contentType);
        QFETCH(int, bodyBytes);
        QFETCH(bool, declareLength);
        QFETCH(QString, expected);

        FakeWeb web({QStringLiteral("faculty.zuvi.edu.cn"), QStringLiteral("gs.zuvi.edu.cn")});
        for (int i = 0; i < redirects; ++i) {
            // Only the last hop uses finalLocation, and only when the row gives one. With 1
            // redirect and a location set, /p0 points straight there; with 3 and none set, the
            // hops lead to /p1, /p2 and /p3.
            const QString next = i + 1 == redirects && !finalLocation.isEmpty()
                ? finalLocation
                : QStringLiteral("/p%1").arg(i + 1);
            // These locations are bare paths, so the download has to resolve them against the URL
            // that sent the redirect.
            web.on(kStaff + QStringLiteral("/p%1").arg(i), FakeWeb::redirect(302, next.toUtf8()));
        }
        FakeHeaders headers;
        if (!contentType.isEmpty())
            headers << qMakePair(QByteArray("Content-Type"), contentType);
        const QByteArray body(bodyBytes, 'x');
        // Captured by value because the handler runs later, while the download is being awaited.
        web.on(kStaff + QStringLiteral("/p%1").arg(redirects), [=](const std::shared_ptr<FakeExchange> &exchange) {
            if (declareLength) {
                exchange->respond(200, headers, body);
            } else {
                // The head carries no length, and closing the connection marks the end of the
                // body.
                exchange->writeHead(200, headers);
                exchange->writeBody(body);
                exchange->endByClosing();
            }
        });

        HttpTransport http;
        Waits waits;
        QString outcome;
        // Success and failure are both reduced to one string, a byte count or the exception's
        // text, so a single column can describe either result.
        try {
            outcome = QString::number(
                awaitTask(downloadPortrait(http, QUrl(kStaff + QStringLiteral("/p0")), buildHosts(), waits.delay()))
                    .size());
        } catch (const std::exception &error) {
            outcome = QString::fromUtf8(error.what());
        }
        QCOMPARE(outcome, expected);
        // Checked on each request, redirect hops included, so the header must be sent again after
        // every redirect.
        for (const RecordedRequest &request : web.requests())
            QCOMPARE(request.header("Accept"), QByteArray("image/*"));
        // None of these outcomes is worth a retry: a refused redirect, a wrong type or an
        // oversized body fails at the first attempt.
        QVERIFY(waits.millis.isEmpty());
    }

    // A portrait names no body deadline, yet a body trickled a byte at a
    // time is given up rather than read for ever.
    void aTrickledPortraitIsGivenUp()
    {
        using namespace std::chrono_literals;
        FakeWeb web({QStringLiteral("faculty.zuvi.edu.cn"), QStringLiteral("gs.zuvi.edu.cn")});
        // 4000 bytes at one every 20 ms would take about 80 seconds, and data keeps arriving the
        // whole time. Only a check on the rate can end this early.
        web.on(kStaff + QStringLiteral("/slow"), FakeWeb::trickle(QByteArray(4000, 'p'), 1, 20ms, kPng));
        HttpTransport::Options options;
        // Shortened so that the test ends soon. At one byte per 20 ms, about 15 bytes arrive in
        // such a window.
        options.slowBodyWindow = 300ms;
        HttpTransport http(options);
        Waits waits;
        std::optional<HttpTransportException> failure;
        try {
            awaitTask(downloadPortrait(http, QUrl(kStaff + QStringLiteral("/slow")), buildHosts(), waits.delay()));
        } catch (const HttpTransportException &e) {
            failure = e;
        }
        // Must come before the two comparisons, which dereference the optional.
        QVERIFY(failure);
        QCOMPARE(failure->kind(), HttpTransportException::Kind::Timeout);
        // The kind alone would also fit other timeouts. The deadline shows that the slow rate
        // ended the transfer.
        QCOMPARE(failure->deadline(), std::optional<HttpDeadline>(HttpDeadline::Rate));
    }

    // Half a portrait closed without TLS's close_notify, and one whose head
    // folds its chunked coding, are network failures after the retries,
    // never a picture.
    void aCutOrFoldedPortraitIsNoPicture_data()
    {
        // Both enums travel through the table as ints and are cast back in the test.
        QTest::addColumn<int>("how");
        QTest::addColumn<int>("kind");
        QTest::newRow("TLS closed without close_notify") << int(FakeWeb::BrokenFraming::ClosedWithoutCloseNotify)
                                                         << int(HttpTransportException::Kind::Socket);
        QTest::newRow("folded chunked coding") << int(FakeWeb::BrokenFraming::FoldedChunked)
                                               << int(HttpTransportException::Kind::Protocol);
    }
    void aCutOrFoldedPortraitIsNoPicture()
    {
        QFETCH(int, how);
        QFETCH(int, kind);
        FakeWeb web({QStringLiteral("faculty.zuvi.edu.cn"), QStringLiteral("gs.zuvi.edu.cn")});
        const QByteArray png = pngOf(300, 200);
        // The body is the first half of a real PNG under an image/png header, so type and opening
        // bytes look right and only the framing tells that it is cut.
        web.on(kStaff + QStringLiteral("/cut.png"), FakeWeb::brokenBody(FakeWeb::BrokenFraming(how), png.left(png.size() / 2), kPng));
        HttpTransport http;
        Waits waits;
        QString outcome;
        try {
            outcome = QString::number(
                awaitTask(downloadPortrait(http, QUrl(kStaff + QStringLiteral("/cut.png")), buildHosts(), waits.delay()))
                    .size());
        } catch (const HttpTransportException &e) {
            // A download that wrongly succeeded would leave a byte count here, which can never
            // equal the name of a failure kind.
            outcome = QLatin1String(velmira::toString(e.kind()));
        }
        QCOMPARE(outcome, QLatin1String(velmira::toString(HttpTransportException::Kind(kind))));
        // The first attempt and two retries, after which the last failure is passed on.
        QCOMPARE(web.requestsTo(kStaff + QStringLiteral("/cut.png")).size(), 3);
    }

    // Busy answers are retried (300 ms, then 900 ms); the third is taken as
    // it is. A refused URL sends nothing.
    void retriesAndRefusals()
    {
        FakeWeb web({QStringLiteral("faculty.zuvi.edu.cn"), QStringLiteral("gs.zuvi.edu.cn")});
        int calls = 0;
        // Calls 1 and 2 answer 503 and call 3 sends the image, so the download succeeds on its
        // last permitted attempt.
        web.on(kStaff + QStringLiteral("/busy"), [&calls](const std::shared_ptr<FakeExchange> &exchange) {
            ++calls;
            if (calls < 3)
                exchange->respond(503);
            else
                exchange->respond(200, kPng, pngOf(4, 4));
        });
        web.on(kStaff + QStringLiteral("/down"), FakeWeb::reply(500));
        HttpTransport http;
        Waits waits;
        QCOMPARE(awaitTask(downloadPortrait(http, QUrl(kStaff + QStringLiteral("/busy")), buildHosts(), waits.delay())),
                 pngOf(4, 4));
        // Two waits for three attempts. This is compared before /down is requested, because the
        // same Waits goes on recording there.
        QCOMPARE(waits.millis, (QList<qint64>{300, 900}));

        QString failure;
        try {
            awaitTask(downloadPortrait(http, QUrl(kStaff + QStringLiteral("/down")), buildHosts(), waits.delay()));
        } catch (const std::exception &error) {
            failure = QString::fromUtf8(error.what());
        }
        // The status of the third answer ends up in the message, since no attempt is left.
        QCOMPARE(failure, QStringLiteral("Teacher portrait returned HTTP 500"));
        QCOMPARE(web.requestsTo(kStaff + QStringLiteral("/down")).size(), 3);

        // Forgets the requests made so far, so that the empty list checked at the end speaks only
        // for the refused URLs.
        web.clearRequests();
        // The first is refused for its scheme. The second has the right scheme and host and is
        // refused for its query.
        for (const QString &refused : {QStringLiteral("http://faculty.zuvi.edu.cn/p.png"),
                                       QStringLiteral("https://faculty.zuvi.edu.cn/p.png?v=2")}) {
            QVERIFY_THROWS_EXCEPTION(FormatError,
                                     awaitTask(downloadPortrait(http, QUrl(refused), buildHosts(), waits.delay())));
        }
        // Directory photos elsewhere only need to be on the web.
        QVERIFY(isWebPortraitUrl(QUrl(QStringLiteral("http://photos.example.org/a.jpg"))));
        // The check for directory photos is looser, as it accepts plain http and other hosts, but
        // it still refuses a user name in the URL and schemes that are not the web's.
        QVERIFY(!isWebPortraitUrl(QUrl(QStringLiteral("https://u@photos.example.org/a.jpg"))));
        QVERIFY(!isWebPortraitUrl(QUrl(QStringLiteral("file:///etc/passwd"))));
        QVERIFY(web.requests().isEmpty());
    }

    // The offices' staff first, in order; then a teacher search. A profile
    // with a refused photo is passed over; only a failed search leaves the
    // miss unremembered.
    void lookup_data()
    {
        QTest::addColumn<QList<OfficialTeacherProfile>>("staff");
        QTest::addColumn<bool>("officesFail");
        QTest::addColumn<QList<OfficialTeacherProfile>>("searched");
        QTest::addColumn<bool>("searchFails");
        QTest::addColumn<QString>("photo");
        QTest::addColumn<bool>("rememberMiss");

        const QString wang = QStringLiteral("wang@zuvi.edu.cn");
        const QString good = kStaff + QStringLiteral("/wang.jpg");
        const QString other = kStaff + QStringLiteral("/other.jpg");
        using Profiles = QList<OfficialTeacherProfile>;
        // The second entry wins: its address matches once spaces and case are ignored, and it
        // stands before the exact match. The search would return the other photo, so finding the
        // good one also proves that staff come first.
        QTest::newRow("office staff, first match")
            << Profiles{teacher(QStringLiteral("li@zuvi.edu.cn"), other), teacher(QStringLiteral(" WANG@zuvi.edu.cn "), good),
                        teacher(wang, other)}
            << false << Profiles{teacher(wang, other)} << false << good << false;
        // The address matches twice, but one photo is plain http and the other is empty. Neither
        // ends the lookup, which goes on to the search.
        QTest::newRow("refused photo passed over, found by search")
            << Profiles{teacher(wang, QStringLiteral("http://faculty.zuvi.edu.cn/w.jpg")), teacher(wang, QString())}
            << false << Profiles{teacher(wang, good)} << false << good << false;
        // A failure to load the offices is not passed on; the search still gets its turn.
        QTest::newRow("offices fail, search finds") << Profiles{} << true << Profiles{teacher(wang, good)} << false
                                                     << good << false;
        // A good photo under another address is not taken, and the searched profile has a host
        // that is not allowed. The search itself worked, so the miss may be remembered.
        QTest::newRow("nobody matches") << Profiles{teacher(QStringLiteral("li@zuvi.edu.cn"), good)} << false
                                        << Profiles{teacher(wang, QStringLiteral("https://cdn.example/w.jpg"))} << false
                                        << QString() << true;
        // Nothing is found, but the search never answered. Remembering that miss would hide a
        // portrait that a later search could find.
        QTest::newRow("search fails") << Profiles{} << false << Profiles{} << true << QString() << false;
    }
    void lookup()
    {
        QFETCH(QList<OfficialTeacherProfile>, staff);
        QFETCH(bool, officesFail);
        QFETCH(QList<OfficialTeacherProfile>, searched);
        QFETCH(bool, searchFails);
        QFETCH(QString, photo);
        QFETCH(bool, rememberMiss);

        QStringList queries;
        CampusDirectoryAccess directory;
        // The captures live in the function object and not in the coroutine, so the directory must
        // stay alive until the lookup has finished.
        directory.loadOrganizations = [=]() -> QCoro::Task<QList<CampusDirectoryOrganization>> {
            // Thrown inside a coroutine, so the error is raised where the task is awaited and not
            // at the call.
            if (officesFail)
                throw std::runtime_error("offline");
            CampusDirectoryOrganization office;
            office.chineseName = QStringLiteral("教务处");
            office.staff = staff;
            // An empty office comes first, so the lookup must pass over offices without staff
            // instead of stopping there.
            co_return QList<CampusDirectoryOrganization>{CampusDirectoryOrganization{}, office};
        };
        directory.loadTeachers = [=, &queries](QString query, int limit) -> QCoro::Task<QList<OfficialTeacherProfile>> {
            queries << QStringLiteral("%1/%2").arg(query).arg(limit);
            if (searchFails)
                throw std::runtime_error("offline");
            co_return searched;
        };
        const IoMailSenderAvatarService::Lookup found =
            awaitTask(findTeacherPhotoUrl(directory, QStringLiteral("wang@zuvi.edu.cn"), buildHosts()));
        // A miss becomes an empty string here, which is how the rows write it.
        QCOMPARE(found.photoUrl.value_or(QUrl()).toString(), photo);
        QCOMPARE(found.rememberMiss, rememberMiss);
        // When the offices already gave a photo the list may be empty. Otherwise there must have
        // been exactly one search, for the full address with a limit of 10.
        if (!queries.isEmpty())
            QCOMPARE(queries, QStringList{QStringLiteral("wang@zuvi.edu.cn/10")});
    }

    // The program's service end to end: directory, download over the web,
    // thumbnail on a worker, file under the application-support folder.
    void programServiceFetchesAndCaches()
    {
        FakeWeb web({QStringLiteral("faculty.zuvi.edu.cn"), QStringLiteral("gs.zuvi.edu.cn")});
        web.on(kStaff + QStringLiteral("/wang.jpg"), FakeWeb::reply(200, kPng, pngOf(300, 200)));
        QTemporaryDir root;
        FakeKnownFolders folders(root.path());
        FakeClock clock;
        int searches = 0;
        bool disposed = false;
        CampusDirectoryAccess directory;
        // No offices, so the portrait can only come from the teacher search.
        directory.loadOrganizations = []() -> QCoro::Task<QList<CampusDirectoryOrganization>> { co_return {}; };
        directory.loadTeachers = [&searches](QString, int) -> QCoro::Task<QList<OfficialTeacherProfile>> {
            ++searches;
            co_return QList<OfficialTeacherProfile>{teacher(QStringLiteral("wang@zuvi.edu.cn"),
                                                            QStringLiteral("https://faculty.zuvi.edu.cn/wang.jpg"))};
        };
        directory.dispose = [&disposed] { disposed = true; };
        // Declared after the folders and the clock it is given, so it is destroyed before them.
        std::unique_ptr<IoMailSenderAvatarService> service =
            IoMailSenderAvatarService::create(directory, folders, clock);

        // The sender is given as a mail header writes it, with a display name and a capital W. The
        // service has to take out the address and match it regardless of case.
        const std::optional<QByteArray> thumbnail =
            awaitTask(service->loadThumbnail(QStringLiteral("王老师 <Wang@zuvi.edu.cn>")));
        QVERIFY(thumbnail);
        // The 300 by 200 portrait comes back as a 96 by 96 square.
        QCOMPARE(QImage::fromData(*thumbnail).size(), QSize(96, 96));
        // The file name is derived from the lower-case address, so other spellings of the same
        // sender share one file.
        QFile stored(root.filePath(QStringLiteral("ApplicationSupport/mail_teacher_avatars_v1/"))
                     + teacherportrait::cacheStem(QStringLiteral("wang@zuvi.edu.cn")) + QStringLiteral(".png"));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QCOMPARE(stored.readAll(), *thumbnail);

        service->dispose();
        // Disposing of the service also disposes of the directory access it was given.
        QVERIFY(disposed);
        QCOMPARE(searches, 1);
        QCOMPARE(web.requests().size(), 1);
    }

    // Both mail-screen users of the directory over the gateway's own
    // directory service: the portrait found by the teacher search, the
    // recipient list holding the server's teacher.
    void overTheGatewayDirectory()
    {
        const QString gatewayHost = QUrl(AppConfig::syncServiceBaseUrl()).host();
        // The gateway's host comes from the app's configuration and has to be listed beside the
        // portrait hosts, because both kinds of request go through this one fake web.
        FakeWeb web({gatewayHost, QStringLiteral("faculty.zuvi.edu.cn"), QStringLiteral("gs.zuvi.edu.cn")});
        FakeGateway gateway(web, AppConfig::syncServiceBaseUrl());
        FakeGateway::DirectoryTeacher wang;
        wang.name = QStringLiteral("王建国");
        wang.email = QStringLiteral("wangjg@zuvi.edu.cn");
        wang.title = QStringLiteral("教授");
        // A raw piece of JSON. It begins with a comma because it follows the teacher's other
        // members.
        wang.extraMembers = ",\"photo_url\":\"https://faculty.zuvi.edu.cn/wangjg.png\"";
        gateway.directoryTeachers() << wang;
        web.on(kStaff + QStringLiteral("/wangjg.png"), FakeWeb::reply(200, kPng, pngOf(120, 160, Qt::blue)));

        QTemporaryDir root;
        FakeKnownFolders folders(root.path());
        FakeClock clock;
        std::unique_ptr<IoMailSenderAvatarService> avatars =
            IoMailSenderAvatarService::create(remoteCampusDirectoryAccess(), folders, clock);
        const std::optional<QByteArray> thumbnail =
            awaitTask(avatars->loadThumbnail(QStringLiteral("王建国 <wangjg@zuvi.edu.cn>")));
        QVERIFY(thumbnail);
        // The centre of the 96 by 96 thumbnail. Blue differs from the red that pngOf paints by
        // default.
        QCOMPARE(QImage::fromData(*thumbnail).pixelColor(48, 48), QColor(Qt::blue));
        // One query, holding the bare address without the display name.
        QCOMPARE(gateway.teacherQueries(), QStringList{QStringLiteral("wangjg@zuvi.edu.cn")});
        avatars->dispose();

        // Takes a new directory access, as the avatar service above has been disposed of together
        // with its own.
        MailRecipientDirectory recipients(remoteCampusDirectoryAccess());
        const QList<MailRecipientSuggestion> found = awaitTask(recipients.search(QStringLiteral("wangjg")));
        QCOMPARE(found.size(), 1);
        QCOMPARE(found.first().email, QStringLiteral("wangjg@zuvi.edu.cn"));
        // The suggestion's detail line is the teacher's title.
        QCOMPARE(found.first().detail, QStringLiteral("教授"));
        recipients.dispose();
    }
};

// Runs without a GUI application, which QImage does not need. The moc output is included below
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestPortraitDownload)
#include "tst_portrait_download.moc"
