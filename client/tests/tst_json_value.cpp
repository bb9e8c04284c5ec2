/*
 * Checks JsonValue's parsing, lookup, comparison and conversion by feeding it literal JSON text
 * and inspecting the result. Two table-driven tests cover number kinds and refused input; the
 * others build one or a few documents each and query them. A parse result is tested for success
 * before it is dereferenced, and no state is shared between tests.
 */
#include "core/json_value.h"
#include "core/json_writer.h"

#include <QJsonObject>
#include <QTest>

using velmira::JsonValue;

// QTest runs the private slots as tests. A slot ending in _data fills the table for its namesake,
// which then runs once per row, so column names and types must match the QFETCH lines.
class TstJsonValue : public QObject {
    Q_OBJECT

private slots:
    // Spelling decides the kind: a fraction point or an exponent makes a number non-integer even
    // when its value is whole, as in 3.0. The value column is just a filler 0 in rows where
    // integer is false.
    void numbersKeepIntegerAndFractionApart_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("integer");
        QTest::addColumn<qint64>("value");

        QTest::newRow("integer") << "3" << true << qint64(3);
        QTest::newRow("negative") << "-17" << true << qint64(-17);
        // The integer is 0, yet the text must come back as -0, so output rebuilt from the qint64
        // would fail this row.
        QTest::newRow("minus zero") << "-0" << true << qint64(0);
        QTest::newRow("fraction zero") << "3.0" << false << qint64(0);
        QTest::newRow("exponent") << "3e0" << false << qint64(0);
        QTest::newRow("capital exponent") << "1E2" << false << qint64(0);
        // This is 2^53 + 1, which a double cannot hold; passing through one would give
        // 9007199254740992.
        QTest::newRow("beyond 2^53 exactly") << "9007199254740993" << true << qint64(9007199254740993LL);
        QTest::newRow("int64 max") << "9223372036854775807" << true << std::numeric_limits<qint64>::max();
        // One above the int64 maximum: still accepted as a number, but toInteger() has nothing to
        // return.
        QTest::newRow("beyond int64") << "9223372036854775808" << false << qint64(0);
    }

    void numbersKeepIntegerAndFractionApart()
    {
        QFETCH(QString, text);
        QFETCH(bool, integer);
        QFETCH(qint64, value);
        const auto parsed = JsonValue::parse(QStringLiteral("{\"n\":%1}").arg(text).toUtf8());
        QVERIFY(parsed);
        const JsonValue &n = parsed->value(u"n");
        QVERIFY(n.isNumber());
        QCOMPARE(n.isInteger(), integer);
        if (integer)
            QCOMPARE(*n.toInteger(), value);
        else
            QVERIFY(!n.toInteger());
        // Written back exactly as read.
        QCOMPARE(parsed->toJsonText(), QStringLiteral("{\"n\":%1}").arg(text));
    }

    void refusesWhatStrictJsonRefuses_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("empty") << QByteArray("");
        QTest::newRow("trailing comma in object") << QByteArray("{\"a\":1,}");
        QTest::newRow("trailing comma in array") << QByteArray("[1,]");
        QTest::newRow("leading zero") << QByteArray("01");
        QTest::newRow("bare fraction point") << QByteArray("1.");
        QTest::newRow("plus sign") << QByteArray("+1");
        QTest::newRow("single quotes") << QByteArray("'a'");
        QTest::newRow("comment") << QByteArray("[1] // x");
        // C++ turns \t into a real tab byte here, so the parser sees an unescaped control
        // character inside the string.
        QTest::newRow("raw control character") << QByteArray("\"a\tb\"");
        QTest::newRow("bad escape") << QByteArray("\"\\x\"");
        QTest::newRow("short unicode escape") << QByteArray("\"\\u12\"");
        QTest::newRow("two values") << QByteArray("1 2");
        QTest::newRow("unterminated") << QByteArray("{\"a\":\"b");
        QTest::newRow("NaN") << QByteArray("NaN");
        // Well-formed by grammar, but beyond the range of a double, so it is refused, unlike the
        // integer just past int64.
        QTest::newRow("overflowing number") << QByteArray("1e999");
        // 0xC3 opens a two-byte sequence, and 0x28 is not a continuation byte.
        QTest::newRow("invalid UTF-8") << QByteArray("\"\xC3\x28\"");
        // The value itself is complete; only the dangling lead byte after it makes the input
        // invalid.
        QTest::newRow("incomplete UTF-8 after a string") << QByteArray("\"\"\xdb");
        QTest::newRow("incomplete UTF-8 after an object") << QByteArray("{}\xc3");
        QTest::newRow("incomplete UTF-8 at the end of a string") << QByteArray("[\"\xe4\xb8");
        // The brackets balance, so nesting depth is the only ground for refusal.
        QTest::newRow("too deep") << QByteArray(300, '[') + QByteArray(300, ']');
        QTest::newRow("non-string key") << QByteArray("{1:2}");
    }

    void refusesWhatStrictJsonRefuses()
    {
        QFETCH(QByteArray, text);
        QString error;
        QVERIFY(!JsonValue::parse(text, &error));
        QVERIFY(!error.isEmpty());
    }

    void readsStringsAndStructure()
    {
        const auto parsed = JsonValue::parse(
            QByteArray(" {\"s\":\"a\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00中\",\"a\":[true,false,null,{}],\"d\":1,\"d\":2} "));
        QVERIFY(parsed);
        QCOMPARE(parsed->value(u"s").toString(),
                 QString::fromUtf8("a\"\\/\b\f\n\r\t\u00e9\U0001F600中"));
        const JsonValue &array = parsed->value(u"a");
        QCOMPARE(array.size(), 4);
        QVERIFY(array.at(0).toBool());
        QVERIFY(array.at(2).isNull());
        // A JSON null counts as absent as well as null.
        QVERIFY(array.at(2).isAbsent());
        QVERIFY(array.at(3).isObject());
        // Index 9 is past the four elements and yields an undefined value.
        QVERIFY(array.at(9).isUndefined());
        // A repeated key keeps the last value, in the first place.
        QCOMPARE(parsed->size(), 3);
        QCOMPARE(*parsed->value(u"d").toInteger(), 2);
        // Lookups on the wrong kind of value never fail.
        QVERIFY(parsed->value(u"missing").value(u"deeper").isUndefined());
        QVERIFY(!parsed->contains(u"missing"));
    }

    void equalityIgnoresMemberOrderButNotNumberKind()
    {
        const auto a = JsonValue::parse(QByteArray("{\"x\":1,\"y\":[1,2]}"));
        const auto b = JsonValue::parse(QByteArray("{\"y\":[1,2],\"x\":1}"));
        // 1.0 equals 1 numerically, but its fraction makes it a different kind, so c must differ
        // from a.
        const auto c = JsonValue::parse(QByteArray("{\"x\":1.0,\"y\":[1,2]}"));
        QVERIFY(a && b && c);
        QVERIFY(*a == *b);
        QVERIFY(!(*a == *c));
    }

    void convertsToAndFromQJson()
    {
        const auto parsed = JsonValue::parse(QByteArray("{\"i\":9007199254740993,\"f\":2.5,\"s\":\"t\",\"n\":null}"));
        QVERIFY(parsed);
        const QJsonObject object = parsed->toQJsonValue().toObject();
        // The odd value above 2^53 shows that the integer crosses into QJsonValue and back without
        // rounding through a double.
        QCOMPARE(object.value(u"i").toInteger(), 9007199254740993LL);
        QCOMPARE(object.value(u"f").toDouble(), 2.5);
        QVERIFY(object.value(u"n").isNull());
        const JsonValue back = JsonValue::fromQJsonValue(object);
        QCOMPARE(*back.value(u"i").toInteger(), 9007199254740993LL);
        QVERIFY(!back.value(u"f").isInteger());
        QCOMPARE(back.value(u"s").toString(), QStringLiteral("t"));
    }
};

// Starts a QCoreApplication only, so the test needs no display.
QTEST_GUILESS_MAIN(TstJsonValue)
#include "tst_json_value.moc"
