/*
 * Checks how loosely typed JSON from the course site is turned into typed records. The low-level
 * readers for numbers, flags, text and HTML come first, then the records built from whole objects:
 * timeline items, course summaries, recent courses and course contents. Much of it pins down which
 * of several alternative members supplies a field, and whether a null, zero, blank or mistyped
 * value ends that search or lets it go on. Fixtures pass through object(), which stops the run on
 * malformed JSON, so a typing slip cannot pass for a default value.
 */
#include "course_site/models/course_content.h"
#include "course_site/models/course_summary.h"
#include "course_site/models/html_plain_text.h"
#include "course_site/models/lenient_json.h"
#include "course_site/models/recent_course.h"
#include "course_site/models/timeline_item.h"

#include <QJsonDocument>
#include <QtTest>

using namespace velmira;

namespace {

// Fixtures are written with single quotes, which stand for JSON's double quotes.
QJsonObject object(const char *json)
{
    QJsonParseError error;
    // Each single quote is replaced, so a fixture cannot hold an apostrophe inside a string; it
    // would end the string early and fail to parse.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(json).replace('\'', '"'), &error);
    // An unparsable fixture would otherwise become an empty object, and tests that expect defaults
    // would pass on it.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        qFatal("bad test JSON: %s", json);
    return doc.object();
}

// For a missing key, value() returns an undefined QJsonValue, which is distinct from JSON null.
// The absent rows depend on this to reach the readers with no value.
QJsonValue member(const char *json)
{
    return object(json).value(u"v");
}

// Flattens the optional Instant to plain seconds, so that a data row can hold the expected time as
// a number and a missing time stays distinguishable from 0.
std::optional<qint64> dueSeconds(const TimelineItem &item)
{
    return item.dueAt ? std::optional<qint64>(item.dueAt->seconds()) : std::nullopt;
}

} // namespace

class TstCourseModels : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The readers behind every record: each JSON shape the site is known to
    // send for a number or a flag.
    void integerReader_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<qint64>("expected");
        QTest::newRow("integer") << QByteArray("{'v':42}") << qint64(42);
        // Truncation goes towards zero on both sides: 3.9 gives 3 and -3.9 gives -3, where
        // rounding down would give -4.
        QTest::newRow("fraction truncates") << QByteArray("{'v':3.9}") << qint64(3);
        QTest::newRow("negative fraction towards zero") << QByteArray("{'v':-3.9}") << qint64(-3);
        QTest::newRow("beyond double precision") << QByteArray("{'v':9007199254740993}")
                                                 << qint64(9007199254740993LL);
        // Converting an out-of-range double to qint64 is undefined behaviour in C++, so the value
        // has to be clamped before the cast.
        QTest::newRow("huge double saturates") << QByteArray("{'v':1e300}")
                                               << std::numeric_limits<qint64>::max();
        QTest::newRow("numeric text") << QByteArray("{'v':'42'}") << qint64(42);
        QTest::newRow("numeric text with blanks and sign") << QByteArray("{'v':' -7 '}") << qint64(-7);
        QTest::newRow("text") << QByteArray("{'v':'abc'}") << qint64(0);
        // Text must be a whole number: '3.5' gives 0, although the JSON number 3.9 above is
        // truncated to 3.
        QTest::newRow("fraction text") << QByteArray("{'v':'3.5'}") << qint64(0);
        // Text that overflows gives 0 and does not saturate as the huge double does.
        QTest::newRow("overflowing text") << QByteArray("{'v':'99999999999999999999'}") << qint64(0);
        QTest::newRow("null") << QByteArray("{'v':null}") << qint64(0);
        QTest::newRow("absent") << QByteArray("{}") << qint64(0);
        // A boolean is not a number to this reader, so true gives 0 and not 1.
        QTest::newRow("boolean") << QByteArray("{'v':true}") << qint64(0);
    }
    void integerReader()
    {
        QFETCH(QByteArray, json);
        QFETCH(qint64, expected);
        QCOMPARE(lenient::integer(member(json.constData())), expected);
    }

    void flagReader_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("expected");
        QTest::newRow("true") << QByteArray("{'v':true}") << true;
        QTest::newRow("text 1") << QByteArray("{'v':'1'}") << true;
        QTest::newRow("text TRUE with blanks") << QByteArray("{'v':' TRUE '}") << true;
        QTest::newRow("number 1") << QByteArray("{'v':1}") << true;
        // A number other than zero counts as set, not just 1.
        QTest::newRow("number 2") << QByteArray("{'v':2}") << true;
        QTest::newRow("number 0") << QByteArray("{'v':0}") << false;
        // Of the texts tried, '1' and 'true' in any letter case count as set, with outer blanks
        // ignored; 'yes' does not.
        QTest::newRow("text yes") << QByteArray("{'v':'yes'}") << false;
        QTest::newRow("text 0") << QByteArray("{'v':'0'}") << false;
        QTest::newRow("null") << QByteArray("{'v':null}") << false;
        QTest::newRow("object") << QByteArray("{'v':{}}") << false;
    }
    void flagReader()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, expected);
        QCOMPARE(lenient::flag(member(json.constData())), expected);
    }

    // The keys are tried in the order given. Here a is blank and b is a number, so c supplies the
    // text, trimmed, and d is not used. With a and b alone nothing qualifies and the fallback is
    // returned.
    void textReaderSkipsBlankAndMistypedMembers()
    {
        const QJsonObject json = object("{'a':'   ','b':17,'c':' found ','d':'later'}");
        QCOMPARE(lenient::text(json, {u"a", u"b", u"c", u"d"}), QStringLiteral("found"));
        QCOMPARE(lenient::text(json, {u"a", u"b"}, QStringLiteral("fb")), QStringLiteral("fb"));
    }

    void plainText_data()
    {
        QTest::addColumn<QString>("html");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty") << QString() << QString();
        // Tags and the non-breaking space entity turn into blanks, which then collapse to one, and
        // the ends are trimmed. The ampersand entity is left undecoded, so the result is not fully
        // unescaped text.
        QTest::newRow("paragraphs with entity")
            << QStringLiteral("<p>Read&nbsp;the <b>first</b> chapter.</p>\n<p>Tom &amp; Jerry</p>")
            << QStringLiteral("Read the first chapter. Tom &amp; Jerry");
        // A tag leaves a blank behind, so words on either side of it do not run together, and a
        // line break inside the tag does not end it.
        QTest::newRow("tag across lines") << QStringLiteral("a<span\nclass=\"x\">b") << QStringLiteral("a b");
        // An opening bracket with no closing one after it is ordinary text, so comparisons in a
        // description survive.
        QTest::newRow("unclosed tag is text") << QStringLiteral("1 < 2") << QStringLiteral("1 < 2");
        // The tag runs from the first opening bracket to the next closing one. Starting at the
        // inner bracket would leave 'x<a y'.
        QTest::newRow("nested opener") << QStringLiteral("x<a<b>y") << QStringLiteral("x y");
        QTest::newRow("only markup") << QStringLiteral("<br/> &nbsp; <hr>") << QString();
        // The ideographic space U+3000 and the non-breaking space U+00A0 collapse together with
        // the tab, as ASCII blanks do.
        QTest::newRow("wide blanks collapse") << QStringLiteral("a\u3000\u00a0\tb") << QStringLiteral("a b");
        QTest::newRow("upper-case entity kept") << QStringLiteral("a&NBSP;b") << QStringLiteral("a&NBSP;b");
    }
    void plainText()
    {
        QFETCH(QString, html);
        QFETCH(QString, expected);
        QCOMPARE(stripHtml(html), expected);
    }

    // One event in which several members compete. The empty fullname gives way to shortname, the
    // null instance to activityinstance, and the address inside action beats the outer url.
    // Numbers and flags sent as text are converted on the way.
    void timelineItemReadsTheSitesEventShape()
    {
        const TimelineItem item = TimelineItem::fromJson(object("{"
            "'id': '17', 'name': '  Essay 1 ', 'timesort': 86400,"
            "'course': {'fullname': '', 'shortname': 'ENG1', 'id': 5},"
            "'courseid': null, 'instance': null, 'activityinstance': '9',"
            "'modulename': 'assign', 'eventtype': 'due', 'activitystr': 'Assignment is due',"
            "'description': '<p>Write&nbsp;<b>it</b></p>', 'action': {'url': 'https://q/mod/assign/view.php?id=3'},"
            "'url': 'https://q/ignored', 'formattedtime': ' 08:00 ', 'overdue': 'TRUE'}"));
        QCOMPARE(item.id, 17);
        QCOMPARE(item.name, QStringLiteral("Essay 1"));
        QCOMPARE(item.dueAt, std::optional<Instant>(Instant::fromSeconds(86400)));
        // 86400 seconds is exactly one day after the epoch, which makes the expected date easy to
        // check by hand.
        QCOMPARE(item.dueAt->toIso8601Utc(), QStringLiteral("1970-01-02T00:00:00.000Z"));
        QCOMPARE(item.courseName, QStringLiteral("ENG1"));
        QCOMPARE(item.courseId, 5);
        QCOMPARE(item.instanceId, 9);
        // The single modulename member fills both activityType and moduleName.
        QCOMPARE(item.activityType, QStringLiteral("assign"));
        QCOMPARE(item.moduleName, QStringLiteral("assign"));
        QCOMPARE(item.activityLabel, QStringLiteral("Assignment is due"));
        QCOMPARE(item.description, QStringLiteral("Write it"));
        QCOMPARE(item.url, QStringLiteral("https://q/mod/assign/view.php?id=3"));
        QCOMPARE(item.formattedTime, QStringLiteral("08:00"));
        QVERIFY(item.overdue);
    }

    // An empty object still yields a usable item: the name gets a placeholder, the other texts
    // stay empty, the ids are 0 and there is no due time.
    void timelineItemDefaults()
    {
        const TimelineItem item = TimelineItem::fromJson(QJsonObject());
        QCOMPARE(item.id, 0);
        QCOMPARE(item.name, QStringLiteral("未命名事件"));
        QVERIFY(item.activityLabel.isEmpty() && item.activityType.isEmpty() && item.moduleName.isEmpty());
        QVERIFY(item.description.isEmpty() && item.courseName.isEmpty() && item.url.isEmpty());
        QCOMPARE(item.courseId, 0);
        QCOMPARE(item.instanceId, 0);
        QVERIFY(!item.dueAt);
        QVERIFY(!item.overdue);
    }

    void timelineItemFieldRules_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QVariant>("expected");
        // An invalid QVariant stands for "no due time", so that case is not confused with second
        // 0.
        const QVariant none;
        // The first time member that is present and not null decides. A timesort of 0 therefore
        // means no due time, even though timedue holds 86400.
        QTest::newRow("timesort 0 stops before timedue") << QByteArray("{'timesort':0,'timedue':86400}")
                                                         << "due" << none;
        // Null counts as absent, unlike the 0 in the row above, so the search moves on to timedue.
        QTest::newRow("timesort null falls through") << QByteArray("{'timesort':null,'timedue':86400}")
                                                     << "due" << QVariant(qint64(86400));
        QTest::newRow("timedue alone") << QByteArray("{'timedue':'86400'}") << "due" << QVariant(qint64(86400));
        QTest::newRow("timecreated last") << QByteArray("{'timecreated':5}") << "due" << QVariant(qint64(5));
        QTest::newRow("negative time") << QByteArray("{'timesort':-5}") << "due" << none;
        // Far beyond any calendar: read as no time instead of failing the whole timeline.
        QTest::newRow("time beyond any date") << QByteArray("{'timesort':99999999999999}") << "due" << none;
        // A course sent as a bare string is taken over untrimmed, blanks included.
        QTest::newRow("course string keeps blanks") << QByteArray("{'course':' ENG 1 '}") << "courseName"
                                                    << QVariant(QStringLiteral(" ENG 1 "));
        QTest::newRow("course displayname") << QByteArray("{'course':{'fullname':' ','displayname':'D'}}")
                                            << "courseName" << QVariant(QStringLiteral("D"));
        // A course that is neither a string nor an object gives an empty name; 12 is not turned
        // into text.
        QTest::newRow("course number") << QByteArray("{'course':12}") << "courseName" << QVariant(QString());
        // A url member inside action decides even when it is empty. The next row lacks that
        // member, so the search goes on to viewurl, which is trimmed.
        QTest::newRow("empty action url wins") << QByteArray("{'action':{'url':''},'url':'https://x'}")
                                               << "url" << QVariant(QString());
        QTest::newRow("action without url") << QByteArray("{'action':{},'viewurl':' https://v '}") << "url"
                                            << QVariant(QStringLiteral("https://v"));
        QTest::newRow("course id from course object") << QByteArray("{'course':{'id':'88'}}") << "courseId"
                                                      << QVariant(qint64(88));
        // The outer courseid is looked at before the id inside course, so 3 wins over 88.
        QTest::newRow("courseid wins") << QByteArray("{'courseid':'3','course':{'id':88}}") << "courseId"
                                       << QVariant(qint64(3));
        // Presence decides here, not success in parsing: 'x' reads as 0 and the 88 inside course
        // is not consulted.
        QTest::newRow("courseid unparsable stays 0") << QByteArray("{'courseid':'x','course':{'id':88}}")
                                                     << "courseId" << QVariant(qint64(0));
        // Zero is a present value, so activityinstance is not used. In the full event above
        // instance was null, and the search did go on.
        QTest::newRow("instance 0 does not fall through") << QByteArray("{'instance':0,'activityinstance':4}")
                                                          << "instanceId" << QVariant(qint64(0));
        // The blank activityname and the numeric name are both passed over, as names follow the
        // skipping rule of the text reader.
        QTest::newRow("name from eventname") << QByteArray("{'activityname':' ','name':7,'eventname':'E'}")
                                             << "name" << QVariant(QStringLiteral("E"));
        QTest::newRow("type falls back to activityname") << QByteArray("{'activityname':'Quiz 1'}")
                                                         << "activityType" << QVariant(QStringLiteral("Quiz 1"));
        QTest::newRow("label from eventtype") << QByteArray("{'eventtype':'course'}") << "activityLabel"
                                              << QVariant(QStringLiteral("course"));
        // An empty description lets formatteddescription step in, and its markup is stripped as
        // well.
        QTest::newRow("formatteddescription") << QByteArray("{'description':'','formatteddescription':'<i>x</i>'}")
                                              << "description" << QVariant(QStringLiteral("x"));
        QTest::newRow("overdue yes") << QByteArray("{'overdue':'yes'}") << "overdue" << QVariant(false);
        QTest::newRow("overdue 1") << QByteArray("{'overdue':1}") << "overdue" << QVariant(true);
    }
    // Each row checks one field, chosen by the name in its field column. A new name needs a branch
    // of its own here, or actual stays invalid.
    void timelineItemFieldRules()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, field);
        QFETCH(QVariant, expected);
        const TimelineItem item = TimelineItem::fromJson(object(json.constData()));
        QVariant actual;
        if (field == u"due") {
            // Without a due time actual is left invalid, which is what the rows with none expect.
            if (const auto s = dueSeconds(item))
                actual = *s;
        } else if (field == u"courseName") {
            actual = item.courseName;
        } else if (field == u"url") {
            actual = item.url;
        } else if (field == u"courseId") {
            actual = item.courseId;
        } else if (field == u"instanceId") {
            actual = item.instanceId;
        } else if (field == u"name") {
            actual = item.name;
        } else if (field == u"activityType") {
            actual = item.activityType;
        } else if (field == u"activityLabel") {
            actual = item.activityLabel;
        } else if (field == u"description") {
            actual = item.description;
        } else if (field == u"overdue") {
            actual = item.overdue;
        }
        QCOMPARE(actual, expected);
    }

    void courseSummary()
    {
        const CourseSummary course = CourseSummary::fromJson(object("{"
            "'id': '12', 'fullname': ' ', 'displayname': 'Algebra', 'shortname': 'MATH101',"
            "'categoryname': 'Science', 'progress': 66.67, 'startdate': 0, 'enddate': '1700000000'}"));
        QCOMPARE(course.id, 12);
        QCOMPARE(course.fullName, QStringLiteral("Algebra"));
        QCOMPARE(course.shortName, QStringLiteral("MATH101"));
        QCOMPARE(course.categoryName, QStringLiteral("Science"));
        // The fraction is cut off, not rounded: 66.67 gives 66.
        QCOMPARE(course.progress, std::optional<qint64>(66));
        // A date of 0 means no date and must not show up as 1970.
        QVERIFY(!course.startDate);
        QCOMPARE(course.endDate, std::optional<Instant>(Instant::fromSeconds(1700000000)));

        // For progress, null means unknown and stays empty, while a value that is present but
        // unreadable, such as 'n/a', becomes 0.
        const CourseSummary bare = CourseSummary::fromJson(object("{'progress':null}"));
        QCOMPARE(bare.fullName, QStringLiteral("未命名课程"));
        QVERIFY(!bare.progress);
        QCOMPARE(CourseSummary::fromJson(object("{'progress':'n/a'}")).progress, std::optional<qint64>(0));
    }

    void recentCourse()
    {
        const RecentCourse course = RecentCourse::fromJson(object("{"
            "'id': 4, 'fullname': 'History', 'viewurl': ' https://q/course/view.php?id=4 ',"
            "'courseimage': 'data:image/svg+xml;base64,AA', 'useraccessed': '1700000000'}"));
        QCOMPARE(course.id, 4);
        QCOMPARE(course.fullName, QStringLiteral("History"));
        QCOMPARE(course.viewUrl, QStringLiteral("https://q/course/view.php?id=4"));
        QCOMPARE(course.courseImage, QStringLiteral("data:image/svg+xml;base64,AA"));
        // lastAccess is compared as plain epoch seconds, not as an optional Instant like the dates
        // of a course summary.
        QCOMPARE(course.lastAccess, 1700000000);
        QVERIFY(!course.progress);
    }

    // A section with one module and two files, mixed with entries of the wrong type. The first
    // file has a null filesize and a zero timemodified, the second a zero filesize and a null
    // timemodified, so both rules for choosing a member are tried in both directions.
    void courseContents()
    {
        const CourseContentSection section = CourseContentSection::fromJson(object("{"
            "'id': 30, 'section': '2', 'name': '',"
            "'modules': [7, {'id': 501, 'instance': '77', 'name': 'Homework', 'modname': 'ASSIGN',"
                            "'description': '<p>Do <b>it</b></p>',"
                            "'contents': [{'filename': 'a.pdf', 'fileurl': 'https://q/webservice/pluginfile.php/1/a.pdf',"
                                          "'filesize': null, 'size': 2048, 'timemodified': 0, 'datemodified': 99},"
                                         "'junk',"
                                         "{'name': 'b.txt', 'filesize': 0, 'size': 9, 'timemodified': null,"
                                          "'datemodified': '1700000000', 'sortorder': '2', 'author': ' Ann '}],"
                            "'dates': [{'label': 'Due:', 'timestamp': 86400, 'dataid': 'duedate'}, {'timestamp': 0}]}]}"));
        QCOMPARE(section.id, 30);
        QCOMPARE(section.sectionNumber, 2);
        QCOMPARE(section.name, QStringLiteral("未命名章节"));
        // The bare number 7 in the modules array is dropped, as is the 'junk' string among the
        // contents below.
        QCOMPARE(section.modules.size(), std::size_t(1));
        const CourseModule &module = section.modules[0];
        QCOMPARE(module.id, 501);
        QCOMPARE(module.instanceId, 77);
        // Markup is kept in a module description, whereas a timeline item strips it.
        QCOMPARE(module.description, QStringLiteral("<p>Do <b>it</b></p>"));
        QVERIFY(module.isAssignment());
        QCOMPARE(module.contents.size(), std::size_t(2));
        // The null filesize falls through to size. In the second file filesize is 0, which counts
        // as present, so its size of 9 is ignored.
        QCOMPARE(module.contents[0].fileSize, 2048);
        // The 0 is kept and datemodified with its 99 is not consulted; timeModifiedAt() then
        // reports the 0 as no time.
        QCOMPARE(module.contents[0].timeModified, 0);
        QVERIFY(!module.contents[0].timeModifiedAt());
        QCOMPARE(module.contents[1].fileName, QStringLiteral("b.txt"));
        QCOMPARE(module.contents[1].fileSize, 0);
        QCOMPARE(module.contents[1].timeModifiedAt(), std::optional<Instant>(Instant::fromSeconds(1700000000)));
        QCOMPARE(module.contents[1].sortOrder, 2);
        QCOMPARE(module.contents[1].author, QStringLiteral("Ann"));
        // A date without a usable timestamp stays in the list, and its dateTime() is empty, so
        // callers have to check it.
        QCOMPARE(module.dates.size(), std::size_t(2));
        QCOMPARE(module.dates[0].dataId, QStringLiteral("duedate"));
        QCOMPARE(module.dates[0].dateTime(), std::optional<Instant>(Instant::fromSeconds(86400)));
        QVERIFY(!module.dates[1].dateTime());

        // An object where an array is expected gives no modules and does not fail the section.
        const CourseContentSection odd = CourseContentSection::fromJson(object("{'modules':{'id':1}}"));
        QVERIFY(odd.modules.empty());
        // An empty object is still an object, so it is kept as a file with a placeholder name,
        // unlike the entries of the wrong type dropped above.
        const CourseModule bare = CourseModule::fromJson(object("{'contents':[{}]}"));
        QCOMPARE(bare.name, QStringLiteral("未命名活动"));
        QCOMPARE(bare.contents.at(0).fileName, QStringLiteral("未命名文件"));
    }

    void assignmentModuleTypes_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("expected");
        QTest::newRow("ASSIGN") << QStringLiteral("ASSIGN") << true;
        QTest::newRow("assignment") << QStringLiteral("assignment") << true;
        QTest::newRow("quiz") << QStringLiteral("quiz") << false;
        QTest::newRow("empty") << QString() << false;
    }
    void assignmentModuleTypes()
    {
        QFETCH(QString, type);
        QFETCH(bool, expected);
        CourseModule module;
        // The type is set without going through JSON, so the result rests on isAssignment() alone,
        // which has to ignore letter case itself.
        module.moduleName = type;
        QCOMPARE(module.isAssignment(), expected);
    }
};

// The guiless main creates a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TstCourseModels)
#include "tst_course_models.moc"
