/*
 * Checks the rules behind teacher portraits in mail: which senders count as official, which photo
 * addresses are allowed, and how a picture is turned into a small avatar. The tests call free
 * functions with fixed domains, hosts and generated images, so they need neither network nor
 * files.
 */
#include "mail/models/teacher_portrait_rules.h"

#include <QBuffer>
#include <QImage>
#include <QTest>

using namespace velmira;
using namespace velmira::teacherportrait;

class TeacherPortraitsTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // The address is taken out of the angle brackets and lower-cased. Subdomains of the first
    // domain are accepted as well.
    void officialSenders()
    {
        const MailDomains domains{QStringLiteral("zuvi.edu.cn"), QStringLiteral("mail.zuvi.edu.cn")};
        QCOMPARE(officialEmailFromSender(QStringLiteral("王老师 <Wang@Zuvi.edu.cn>"), domains),
                 std::optional<QString>(QStringLiteral("wang@zuvi.edu.cn")));
        QCOMPARE(officialEmailFromSender(QStringLiteral("li@fst.zuvi.edu.cn"), domains),
                 std::optional<QString>(QStringLiteral("li@fst.zuvi.edu.cn")));
        // The mail domain is itself a subdomain of the official one, so it needs an exclusion of
        // its own.
        QVERIFY(!officialEmailFromSender(QStringLiteral("alice@mail.zuvi.edu.cn"), domains));
        // Ends in the official domain's text but without a dot before it, so a plain suffix
        // comparison would wrongly accept it.
        QVERIFY(!officialEmailFromSender(QStringLiteral("x@evilzuvi.edu.cn"), domains));
        QVERIFY(!officialEmailFromSender(QStringLiteral("无地址"), domains));
        // Both spellings of an address share one cache entry.
        QCOMPARE(cacheStem(QStringLiteral("Wang@Zuvi.edu.cn")), cacheStem(QStringLiteral("wang@zuvi.edu.cn")));
        QCOMPARE(cacheStem(QStringLiteral("a")),
                 QStringLiteral("ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb"));
    }

    // The staff host allows https on the default port without a query. The graduate host needs one
    // fixed path and exactly the keys afc, oid and e; each refused graduate row breaks one of
    // these rules and keeps the rest valid.
    void portraitAddresses_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("allowed");
        const QString grad = QStringLiteral("https://gs.zuvi.edu.cn/graduate/virtual_attach_file.vsb");
        QTest::newRow("staff host") << "https://staff.zuvi.edu.cn/photos/wang.jpg" << true;
        QTest::newRow("staff host, port 443") << "https://staff.zuvi.edu.cn:443/p.jpg" << true;
        QTest::newRow("staff host, other port") << "https://staff.zuvi.edu.cn:8443/p.jpg" << false;
        QTest::newRow("staff host with a query") << "https://staff.zuvi.edu.cn/p.jpg?v=1" << false;
        QTest::newRow("plain http") << "http://staff.zuvi.edu.cn/p.jpg" << false;
        QTest::newRow("user information") << "https://u:p@staff.zuvi.edu.cn/p.jpg" << false;
        QTest::newRow("fragment") << "https://staff.zuvi.edu.cn/p.jpg#x" << false;
        QTest::newRow("other host") << "https://cdn.example/p.jpg" << false;
        // The upper-case ending shows that the image type is compared without regard to case.
        QTest::newRow("graduate school") << grad + "?afc=abc&oid=123&e=.JPG" << true;
        QTest::newRow("graduate, extra key") << grad + "?afc=abc&oid=123&e=.jpg&x=1" << false;
        QTest::newRow("graduate, empty afc") << grad + "?afc=&oid=123&e=.jpg" << false;
        QTest::newRow("graduate, oid not numeric") << grad + "?afc=a&oid=12a&e=.png" << false;
        QTest::newRow("graduate, gif") << grad + "?afc=a&oid=1&e=.gif" << false;
        QTest::newRow("graduate, other path") << "https://gs.zuvi.edu.cn/x.vsb?afc=a&oid=1&e=.png" << false;
    }
    void portraitAddresses()
    {
        QFETCH(QString, url);
        QFETCH(bool, allowed);
        const PortraitHosts hosts{QStringLiteral("staff.zuvi.edu.cn"), QStringLiteral("gs.zuvi.edu.cn")};
        QCOMPARE(isAllowedPhotoUrl(QUrl(url), hosts), allowed);
    }

    // The square covers x from 50 to 249 and shrinks from 200 to 96 pixels, a factor of 0.48. Red
    // therefore fills about 24 columns, green the next 48 and blue the last 24, and the sampled
    // columns 2, 48 and 93 lie well inside these bands.
    void thumbnailIsTheCentredSquare()
    {
        // Red, green and blue thirds of a 300 × 200 picture: the centre
        // square keeps half of the red and blue thirds around the green.
        QImage picture(300, 200, QImage::Format_RGB32);
        for (int x = 0; x < 300; ++x) {
            const QRgb colour = x < 100 ? qRgb(255, 0, 0) : x < 200 ? qRgb(0, 255, 0) : qRgb(0, 0, 255);
            for (int y = 0; y < 200; ++y)
                picture.setPixel(x, y, colour);
        }
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        // Holds PNG data despite the variable's name. PNG is lossless, so the colours can be
        // compared with exactly 255.
        QVERIFY(picture.save(&buffer, "PNG"));
        const std::optional<QByteArray> thumbnail = compressMailAvatarThumbnail(jpeg);
        QVERIFY(thumbnail);
        QVERIFY(thumbnail->size() <= kMaxThumbnailBytes);
        const QImage result = QImage::fromData(*thumbnail, "PNG");
        QCOMPARE(result.size(), QSize(96, 96));
        QCOMPARE(qRed(result.pixel(2, 48)), 255);
        QCOMPARE(qGreen(result.pixel(48, 48)), 255);
        QCOMPARE(qBlue(result.pixel(93, 48)), 255);

        // The pixel cap is read from the header, before any decoding.
        const QByteArray atCap = "P4\n4096 4096\n" + QByteArray(4096 / 8 * 4096, '\0');
        QVERIFY(compressMailAvatarThumbnail(atCap));
        // One column over the cap, with a header and no pixel data behind it.
        QVERIFY(!compressMailAvatarThumbnail("P4\n4097 4096\n"));

        QVERIFY(!compressMailAvatarThumbnail("not a picture"));
        QVERIFY(!compressMailAvatarThumbnail(QByteArray()));
    }
};

// QImage works without a GUI application, so the test also runs where no display is available.
QTEST_GUILESS_MAIN(TeacherPortraitsTest)
#include "tst_teacher_portraits.moc"
