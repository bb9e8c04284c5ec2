#include "core/failure_log.h"
#include "core/instant.h"
#include "core/json_writer.h"

#include <QtTest>

using velmira::Instant;
using velmira::JsonWriter;
using velmira::failureSummary;

class TstCoreValues : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void instantFloorsNegativeValues()
    {
        const Instant before = Instant::fromMicros(-1);
        QCOMPARE(before.millis(), -1);
        QCOMPARE(before.seconds(), -1);
        QCOMPARE(before.microsOfMilli(), 999);
        QCOMPARE(Instant::fromMicros(-1000).millis(), -1);
        QCOMPARE(Instant::fromMicros(-1001).millis(), -2);
        QCOMPARE(Instant::fromMicros(1999).millis(), 1);
    }

    void instantIsoText_data()
    {
        QTest::addColumn<qint64>("micros");
        QTest::addColumn<QString>("text");
        QTest::newRow("epoch") << qint64(0) << QStringLiteral("1970-01-01T00:00:00.000Z");
        QTest::newRow("millis") << qint64(1709280000123000) << QStringLiteral("2024-03-01T08:00:00.123Z");
        QTest::newRow("micros") << qint64(1709280000123456) << QStringLiteral("2024-03-01T08:00:00.123456Z");
        QTest::newRow("before epoch") << qint64(-1) << QStringLiteral("1969-12-31T23:59:59.999999Z");
    }
    void instantIsoText()
    {
        QFETCH(qint64, micros);
        QFETCH(QString, text);
        QCOMPARE(Instant::fromMicros(micros).toIso8601Utc(), text);
        QCOMPARE(Instant::parseIso8601(text), Instant::fromMicros(micros));
    }

    void instantParsesLeniently_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<qint64>("seconds");
        QTest::newRow("date alone, campus zone") << QStringLiteral("2024-03-01") << true << qint64(1709222400);
        QTest::newRow("blank separator with offset") << QStringLiteral("2024-03-01 08:00+08:00") << true << qint64(1709251200);
        QTest::newRow("compact offset") << QStringLiteral("2024-03-01T08:00:00+0800") << true << qint64(1709251200);
        QTest::newRow("lower-case z") << QStringLiteral("2024-03-01t00:00:00z") << true << qint64(1709251200);
        QTest::newRow("not a date") << QStringLiteral("tomorrow") << false << qint64(0);
        QTest::newRow("bad day") << QStringLiteral("2024-02-30") << false << qint64(0);
        QTest::newRow("year beyond range") << QStringLiteral("+999999-01-01") << false << qint64(0);
        QTest::newRow("bad hour") << QStringLiteral("2024-02-01T25:00") << false << qint64(0);
    }
    void instantParsesLeniently()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(qint64, seconds);
        const auto parsed = Instant::parseIso8601(text, velmira::kCampusUtcOffsetSeconds);
        QCOMPARE(parsed.has_value(), valid);
        if (valid)
            QCOMPARE(parsed->seconds(), seconds);
    }

    void instantLocalTimeUsesMachineZone()
    {
        // The test runs under TZ=America/New_York: 2024-07-01 00:00 is EDT (UTC-4).
        const auto parsed = Instant::parseIso8601(u"2024-07-01T00:00:00");
        QVERIFY(parsed);
        QCOMPARE(parsed->toIso8601Utc(), QStringLiteral("2024-07-01T04:00:00.000Z"));
    }

    void writerKeepsOrderAndEscapesExactly()
    {
        JsonWriter w;
        w.beginObject()
            .member(u"z", QStringLiteral("a\"b\\c\b\f\n\r\t\x01\x1f/é中"))
            .member(u"a", 3)
            .memberDouble(u"m", 10.0)
            .memberNull(u"n")
            .key(u"list").value(QStringList{QStringLiteral("x"), QString()})
            .member(u"t", true)
            .endObject();
        QCOMPARE(w.toString(),
                 QStringLiteral("{\"z\":\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f/é中\",\"a\":3,"
                                "\"m\":10.0,\"n\":null,\"list\":[\"x\",\"\"],\"t\":true}"));
    }

    void writerEscapesUnpairedSurrogates()
    {
        QString text;
        text += QChar(0xD83D); // lone high surrogate
        text += QLatin1Char('x');
        text += QChar(0xDE00); // lone low surrogate
        text += QString::fromUtf8("😀");
        QCOMPARE(JsonWriter::quote(text), QStringLiteral("\"\\ud83dx\\ude00") + QString::fromUtf8("😀") + QStringLiteral("\""));
    }

    void writerFormatsDoubles_data()
    {
        QTest::addColumn<double>("number");
        QTest::addColumn<QString>("text");
        QTest::newRow("whole") << 10.0 << QStringLiteral("10.0");
        QTest::newRow("fraction") << 0.1 << QStringLiteral("0.1");
        QTest::newRow("negative") << -2.5 << QStringLiteral("-2.5");
        QTest::newRow("zero") << 0.0 << QStringLiteral("0.0");
        QTest::newRow("large") << 1e21 << QStringLiteral("1e+21");
        QTest::newRow("tiny") << 1.5e-7 << QStringLiteral("1.5e-7");
        QTest::newRow("big whole") << 123456789012.0 << QStringLiteral("123456789012.0");
    }
    void writerFormatsDoubles()
    {
        QFETCH(double, number);
        QFETCH(QString, text);
        QCOMPARE(JsonWriter::formatDouble(number), text);
    }

    void writerRefusesMisuse()
    {
        JsonWriter w;
        w.beginObject();
        QVERIFY_THROWS_EXCEPTION(std::logic_error, w.value(1));
        QVERIFY_THROWS_EXCEPTION(std::logic_error, w.toString());
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument, JsonWriter::formatDouble(std::nan("")));
    }

    // What a failure says in a log: its text with every web address
    // redacted, so a login or token in a URL never reaches the log.
    void failureSummaryRedactsAddresses()
    {
        const auto summary = [](auto error) { return failureSummary(std::make_exception_ptr(error)); };
        QCOMPARE(summary(std::runtime_error("GET https://alice:pw@m.zuvi.test/f.php?token=t0k&id=3 failed")),
                 QStringLiteral("GET https://m.zuvi.test/f.php?token=%5BREDACTED%5D&id=3# failed"));
        QCOMPARE(failureSummary(std::make_exception_ptr(42)), QStringLiteral("unknown error"));
        QVERIFY(failureSummary(nullptr).isEmpty());
        QCOMPARE(summary(std::runtime_error(std::string(600, 'x'))).size(), 501);
    }
};

QTEST_GUILESS_MAIN(TstCoreValues)
#include "tst_core_values.moc"
