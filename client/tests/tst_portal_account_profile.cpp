/*
 * Checks how a portal account profile is built from an account-list entry and then filled in from
 * a resource card whose layout varies. Building reads known keys with fallbacks, trims text and
 * accepts several forms of user id. Merging searches the card at any depth for college, gender and
 * student level, and returns a new profile in which a field without a usable match keeps its
 * earlier value. Fixtures are JSON text parsed by a helper, and the larger sets of cases are data
 * tables.
 */
#include "models/portal_account_profile.h"

#include <QTest>

using namespace velmira;

namespace {

// A malformed fixture aborts the run with its text, so a typing slip cannot pass for a result of
// the code under test.
JsonValue json(const char *text)
{
    const std::optional<JsonValue> value = JsonValue::parse(QByteArray(text));
    if (!value)
        qFatal("bad fixture: %s", text);
    return *value;
}

PortalAccountProfile profileOf(const char *entry)
{
    return PortalAccountProfile::fromPortalJson(json(entry));
}

} // namespace

class PortalAccountProfileTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readsAccountListEntry()
    {
        // The first usable alternative wins: "college" is blank, so "collegeName" supplies 信息学院
        // and "school" is not taken. Likewise studentType is a number, so the level comes from
        // "educationlevel".
        const PortalAccountProfile profile = profileOf(R"({
            "username": "  张三 ", "jobs": "学生", "subcompanyname": "工学部", "deptname": " 计算机系 ",
            "icon": "/avatar/1.png", "college": "   ", "collegeName": " 信息学院 ", "school": "不取",
            "studentType": 3, "educationlevel": "本科", "gender": "男", "dorm": "9-101", "userid": 17})");
        QCOMPARE(profile.username, QStringLiteral("张三"));
        QCOMPARE(profile.jobs, QStringLiteral("学生"));
        QCOMPARE(profile.subcompanyName, QStringLiteral("工学部"));
        QCOMPARE(profile.departmentName, QStringLiteral("计算机系"));
        QCOMPARE(profile.icon, QStringLiteral("/avatar/1.png"));
        // Blank and non-string alternatives are skipped, not converted.
        QCOMPARE(profile.college, QStringLiteral("信息学院"));
        QCOMPARE(profile.studentLevel, QStringLiteral("本科"));
        QCOMPARE(profile.gender, QStringLiteral("男"));
        QCOMPARE(profile.dormitory, QStringLiteral("9-101"));
        QCOMPARE(profile.userId, std::optional<qint64>(17));
        QCOMPARE(profile.majorName(), QStringLiteral("计算机系"));
        QVERIFY(!profile.isEmpty());
    }

    // The numeric username is dropped, not turned into "12", which leaves just the icon and user
    // id, and these do not count as content. A dormitory alone does, and an array in place of an
    // object gives an empty profile.
    void emptinessIgnoresIconAndUserId()
    {
        const PortalAccountProfile profile = profileOf(R"({"username": 12, "icon": "/a.png", "userid": "5"})");
        QCOMPARE(profile.username, QString());
        QVERIFY(profile.isEmpty());
        QVERIFY(!profileOf(R"({"dormitory": "1-1"})").isEmpty());
        QVERIFY(profileOf("[]").isEmpty());
    }

    void majorFallsBackToSubcompany()
    {
        // An empty department counts as absent, so the subcompany name is used. With neither, the
        // result is an empty string.
        QCOMPARE(profileOf(R"({"subcompanyname": "工学部", "deptname": ""})").majorName(), QStringLiteral("工学部"));
        QCOMPARE(profileOf("{}").majorName(), QString());
    }

    // Numbers and strings follow different rules. A JSON number is cut towards zero, so -3.7 gives
    // -3 and not -4, and one too large is held at the qint64 maximum. A string is trimmed and must
    // then be a whole integer, so "4.0" gives no id although the number 42.9 gives 42.
    void userIdForms_data()
    {
        QTest::addColumn<QByteArray>("entry");
        QTest::addColumn<std::optional<qint64>>("userId");

        QTest::newRow("integer") << QByteArray(R"({"userid": 42})") << std::optional<qint64>(42);
        QTest::newRow("fraction truncated") << QByteArray(R"({"userid": 42.9})") << std::optional<qint64>(42);
        QTest::newRow("negative fraction") << QByteArray(R"({"userid": -3.7})") << std::optional<qint64>(-3);
        QTest::newRow("string with blanks") << QByteArray(R"({"userid": " 42 "})") << std::optional<qint64>(42);
        QTest::newRow("not a number") << QByteArray(R"({"userid": "4x"})") << std::optional<qint64>();
        QTest::newRow("decimal string") << QByteArray(R"({"userid": "4.0"})") << std::optional<qint64>();
        QTest::newRow("huge number saturates") << QByteArray(R"({"userid": 1e300})")
                                               << std::optional<qint64>(std::numeric_limits<qint64>::max());
        QTest::newRow("boolean") << QByteArray(R"({"userid": true})") << std::optional<qint64>();
        QTest::newRow("missing") << QByteArray("{}") << std::optional<qint64>();
    }
    void userIdForms()
    {
        QFETCH(QByteArray, entry);
        QFETCH(std::optional<qint64>, userId);
        QCOMPARE(profileOf(entry.constData()).userId, userId);
    }

    // Every row is merged into the same starting profile, so an expected value equal to the old
    // one means that the card supplied nothing for that field.
    void resourceCard_data()
    {
        QTest::addColumn<QByteArray>("card");
        QTest::addColumn<QString>("college");
        QTest::addColumn<QString>("gender");
        QTest::addColumn<QString>("studentLevel");

        // The profile before merging has college "旧学院", gender "" and level "本科".
        QTest::newRow("row with normalised field name")
            << QByteArray(R"({"data": {"rows": [{"fieldName": "gender_name", "displayValue": " 女 "}]}})")
            << "旧学院" << "女" << "本科";
        // The number 2 becomes the text "2" here, unlike in an account-list entry, where a numeric
        // studentType is skipped.
        QTest::newRow("plain members at any depth, numbers as text")
            << QByteArray(R"({"a": [{"b": {"XY_MC": "理学院", "xb": 2}}]})") << "理学院" << "2" << "本科";
        // Labels are trimmed but compared with case: "college" in the second row finds nothing,
        // and "College" in the third supplies the value.
        QTest::newRow("label rows, exact after trimming")
            << QByteArray(R"([{"label": " 性别 ", "showname": "男"}, {"title": "college", "value": "不匹配"},
                             {"fieldlabel": "College", "text": "文学院"}, {"label": "培养层次", "valueSpan": "硕士"}])")
            << "文学院" << "男" << "硕士";
        // The identifier sits past an unrelated "x" in a nested array, and the display value is
        // itself an object whose showName holds the text.
        QTest::newRow("identifier inside nested arrays")
            << QByteArray(R"([{"domkey": [["x"], ["ssxymc"]], "displayvalue": {"showName": "医学院"}}])")
            << "医学院" << "" << "本科";
        // The key "xb" matches, but its object holds no display text, so the search must go on to
        // "sex" and not stop at the first matching key.
        QTest::newRow("empty display value keeps searching")
            << QByteArray(R"({"xb": {"id": 1}, "more": {"sex": "女"}})") << "旧学院" << "女" << "本科";
        // An empty string, a null, an empty array and a label without a value all count as no
        // match, so none of them may clear the existing level.
        QTest::newRow("nothing usable keeps old values")
            << QByteArray(R"({"studentLevel": "", "pycc": null, "xslb": [], "label": "学生层次"})")
            << "旧学院" << "" << "本科";
        // "zz" is written before "aa" and wins, so the search follows document order. A parser
        // that sorted members would give 前者.
        QTest::newRow("member order decides")
            << QByteArray(R"({"zz": {"xy": "后者"}, "aa": {"xy": "前者"}})") << "后者" << "" << "本科";
        // The object can be read as a row naming "xb" or as a plain object with a "gender" member.
        // The member is preferred even though the row's name and value come first.
        QTest::newRow("a member match wins over the row's own value")
            << QByteArray(R"({"name": "xb", "value": "行值", "gender": "成员值"})") << "旧学院" << "成员值" << "本科";
        // The string equals a label that would match inside a row, but a bare string has no value
        // to go with it, so nothing changes.
        QTest::newRow("not an object") << QByteArray(R"("性别")") << "旧学院" << "" << "本科";
    }
    void resourceCard()
    {
        QFETCH(QByteArray, card);
        QFETCH(QString, college);
        QFETCH(QString, gender);
        QFETCH(QString, studentLevel);

        // The merge leaves this profile as it was, so it also serves below as the reference for
        // the fields a card must not touch.
        const PortalAccountProfile before =
            profileOf(R"({"username": "李四", "college": "旧学院", "xslb": "本科", "icon": "i", "userid": 3})");
        const PortalAccountProfile merged = before.mergeResourceCardJson(json(card.constData()));
        QCOMPARE(merged.college, college);
        QCOMPARE(merged.gender, gender);
        QCOMPARE(merged.studentLevel, studentLevel);
        QCOMPARE(merged.username, before.username);
        QCOMPARE(merged.icon, before.icon);
        QCOMPARE(merged.userId, before.userId);
    }
};

QTEST_GUILESS_MAIN(PortalAccountProfileTest)
#include "tst_portal_account_profile.moc"
