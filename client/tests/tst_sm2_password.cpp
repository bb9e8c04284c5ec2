/*
 * Checks how a password is encrypted with SM2 for the SSO: turning a DER ciphertext into raw
 * bytes, reading a public key from hex, and encrypting to hex. The DER input is put together by
 * hand from small helpers, so malformed variants are as easy to build as good ones. Encryption is
 * checked by a round trip through the fake university, which supplies the public key and decrypts
 * the result.
 */
#include "timetable/services/sm2_password.h"
#include "support/fake_web.h"
#include "support/fake_zuvi_university.h"

#include <QtTest>

using namespace velmira;
using namespace velmira::test;

namespace {

QByteArray bytes(int count, char fill)
{
    return QByteArray(count, fill);
}

// Builds one DER element: tag, length, content. Below 128 bytes the length is a single byte; up to
// 255 it is 0x81 and one byte, so 200 gives 81 C8; above that it is 0x82 and two bytes, high byte
// first, which holds up to 65535.
QByteArray element(char tag, const QByteArray &content)
{
    QByteArray length;
    if (content.size() < 0x80)
        length = QByteArray(1, char(content.size()));
    else if (content.size() < 0x100)
        length = QByteArray("\x81", 1) + char(content.size());
    else
        length = QByteArray("\x82", 1) + char(content.size() >> 8) + char(content.size() & 0xff);
    return char(tag) + length + content;
}

// Tags x and y as integers and c3 and c2 as octet strings. The contents go in unchanged, with no
// sign byte added, so a caller can build an invalid integer.
QByteArray sequence(const QByteArray &x, const QByteArray &y, const QByteArray &c3, const QByteArray &c2)
{
    return element(0x30, element(0x02, x) + element(0x02, y) + element(0x04, c3) + element(0x04, c2));
}

} // namespace

class TstSm2Password : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void derCiphertextToRaw_data()
    {
        QTest::addColumn<QByteArray>("der");
        QTest::addColumn<QByteArray>("raw"); // empty: refused
        const QByteArray x = bytes(32, '\x11');
        const QByteArray y = bytes(32, '\x22');
        const QByteArray c3 = bytes(32, '\x33');
        const QByteArray c2 = QByteArray("secret");
        // The top bit of the first byte is set, which DER reads as a negative integer. With a zero
        // byte in front it is a valid positive one of 33 bytes, and that zero must not reach the
        // raw form.
        const QByteArray high = '\x80' + bytes(31, '\x01');
        QTest::newRow("full coordinates") << sequence(x, y, c3, c2) << x + y + c3 + c2;
        QTest::newRow("short coordinate is left-padded")
            << sequence(bytes(30, '\x11'), y, c3, c2) << bytes(2, '\0') + bytes(30, '\x11') + y + c3 + c2;
        QTest::newRow("sign byte is dropped") << sequence('\0' + high, y, c3, c2) << high + y + c3 + c2;
        // The body takes the 0x81 length form and the whole sequence, with 305 bytes of content,
        // the 0x82 form: 82 01 31.
        QTest::newRow("long body length")
            << sequence(x, y, c3, bytes(200, 'p')) << x + y + c3 + bytes(200, 'p');
        QTest::newRow("negative integer") << sequence(high, y, c3, c2) << QByteArray();
        QTest::newRow("coordinate too long") << sequence(bytes(33, '\x11'), y, c3, c2) << QByteArray();
        QTest::newRow("digest not 32 bytes") << sequence(x, y, bytes(31, '\x33'), c2) << QByteArray();
        QTest::newRow("trailing byte") << sequence(x, y, c3, c2) + '\0' << QByteArray();
        // The outer length still announces 110 bytes, but only 109 follow.
        QTest::newRow("cut short") << sequence(x, y, c3, c2).chopped(1) << QByteArray();
        QTest::newRow("octet string for a coordinate")
            << element(0x30, element(0x04, x) + element(0x02, y) + element(0x04, c3) + element(0x04, c2))
            << QByteArray();
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }
    void derCiphertextToRaw()
    {
        QFETCH(QByteArray, der);
        QFETCH(QByteArray, raw);
        const std::optional<QByteArray> converted = sm2::derCiphertextToRaw(der);
        // An empty expectation can stand for refusal because a converted ciphertext has at least
        // the 96 bytes of x, y and c3.
        if (raw.isEmpty())
            QVERIFY(!converted);
        else
            QCOMPARE(converted, std::optional<QByteArray>(raw));
    }

    void keyTextsThatAreNoKey()
    {
        FakeWeb web;
        FakeZuviUniversity university(web);
        const QString good = university.publicKeyHex();
        QVERIFY(sm2::PublicKey::fromHex(good));
        QVERIFY(sm2::PublicKey::fromHex(good.toUpper()));
        QString offCurve = good;
        // Changes the last digit of y. The text keeps its 128 hex digits, so only a check against
        // the curve equation can refuse it.
        offCurve[127] = offCurve[127] == u'0' ? u'1' : u'0';
        for (const QString &bad : {QString(), good.left(126), good + QStringLiteral("00"), QStringLiteral("04") + good.left(126),
                                   good.left(127) + u'g', offCurve, QString(128, u'0')})
            QVERIFY2(!sm2::PublicKey::fromHex(bad), qPrintable(bad));
    }

    // The fake SSO's own decryption, with its own DER, reads back what was
    // encrypted: ASCII and Chinese, short and long (long DER lengths).
    void encryptsForTheSsoToDecrypt()
    {
        FakeWeb web;
        FakeZuviUniversity university(web);
        const auto key = sm2::PublicKey::fromHex(university.publicKeyHex());
        QVERIFY(key);
        for (const QString &password : {QStringLiteral("a"), QStringLiteral("Passw0rd!"), QStringLiteral("密码 测试"),
                                        QString(100, u'x'), QString(60, u'长')}) {
            // SM2 encryption uses a fresh random number each time, so every round tests different
            // coordinates.
            for (int round = 0; round < 4; ++round) {
                const QString hex = key->encryptToHex(password.toUtf8());
                // After 04 come 64 digits each for x, y and c3, 192 together, and then the
                // encrypted body.
                static const QRegularExpression form(QStringLiteral("^04[0-9a-f]{192}([0-9a-f]+)$"));
                const QRegularExpressionMatch match = form.match(hex);
                QVERIFY2(match.hasMatch(), qPrintable(hex));
                // The body is as long as the UTF-8 text, two digits per byte: 60 Chinese
                // characters are 180 bytes and so 360 digits.
                QCOMPARE(match.captured(1).size(), 2 * password.toUtf8().size());
                QCOMPARE(university.decrypt(hex), std::optional<QByteArray>(password.toUtf8()));
            }
        }
        QVERIFY_THROWS_EXCEPTION(sm2::Sm2Error, key->encryptToHex(QByteArray()));
    }
};

QTEST_GUILESS_MAIN(TstSm2Password)
#include "tst_sm2_password.moc"
