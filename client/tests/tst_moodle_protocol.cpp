/*
 * Checks the protocol rules that need no network: building forms, recognising error documents,
 * paging through the timeline, and reading courses, sections, teachers and login pages. Most
 * inputs are small JSON or HTML texts passed straight to the function under test. For the
 * timeline, ScriptedSite takes the place of the site: collectTimeline() asks it for one page per
 * cursor, and the tests compare the events returned and the cursors asked for. The tests share no
 * state, so their order does not matter.
 */
#include "course_site/services/moodle_api_exception.h"
#include "course_site/services/moodle_protocol.h"
#include "support/async_test.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

using namespace velmira;
using namespace velmira::moodle;

namespace {

// Fixtures are written with single quotes, which stand for JSON's double quotes.
QJsonValue json(const char *text)
{
    QJsonParseError error;
    // Every single quote is replaced, so a fixture cannot contain an apostrophe inside its text.
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(text).replace('\'', '"'), &error);
    // Aborts the whole run. Without this, a mistyped fixture would become an empty object, and
    // tests that expect an empty result would pass for the wrong reason.
    if (error.error != QJsonParseError::NoError)
        qFatal("bad test JSON: %s", text);
    return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
}

// By default the events share one due time, for tests that look at ids and cursors and not at
// sorting.
QJsonObject timelineEvent(qint64 id, qint64 timesort = 86400)
{
    return QJsonObject{{u"id"_qs, id}, {u"name"_qs, u"E%1"_qs.arg(id)}, {u"timesort"_qs, timesort}};
}

// extra holds further fields of the answer, such as lastid. It is taken by value because the
// events and the flag are added to it; without it the page names no cursor.
QJsonObject page(const QList<QJsonObject> &events, bool canLoadMore, QJsonObject extra = {})
{
    QJsonArray array;
    for (const QJsonObject &e : events)
        array.append(e);
    extra.insert(u"events"_qs, array);
    extra.insert(u"canloadmore"_qs, canLoadMore);
    return extra;
}

// Gives consecutive ids: eventRange(1, 10) runs from 1 to 10, and a count of 0 gives an empty
// page.
QList<QJsonObject> eventRange(qint64 first, int count)
{
    QList<QJsonObject> out;
    for (int i = 0; i < count; ++i)
        out << timelineEvent(first + i);
    return out;
}

// A site that answers each call from a script and records the cursors asked for.
struct ScriptedSite {
    // call counts from 1, because the cursor is recorded before the answer is asked for.
    std::function<QJsonValue(qint64 cursor, int call)> answer;
    QList<qint64> cursors;

    // The coroutine uses this object through its captured pointer, which holds because awaitTask()
    // returns only after the reading has ended. cursors keeps growing over repeated reads, so a
    // test that reads twice clears it in between.
    std::vector<TimelineItem> read()
    {
        return test::awaitTask(collectTimeline([this](qint64 cursor) -> QCoro::Task<QJsonValue> {
            cursors << cursor;
            co_return answer(cursor, int(cursors.size()));
        }));
    }
};

// Keeps the order of the result, so comparing the list checks the sorting as well.
QList<qint64> ids(const std::vector<TimelineItem> &items)
{
    QList<qint64> out;
    for (const TimelineItem &item : items)
        out << item.id;
    return out;
}

// Joins the fields without percent-encoding, so the expected texts can show brackets and Chinese
// characters as they are. formEncoding() covers the encoded form.
QString fieldList(const FormFields &fields)
{
    QStringList out;
    for (const auto &[name, value] : fields.entries())
        out << name + u'=' + value;
    return out.join(u'&');
}

} // namespace

class TstMoodleProtocol : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The table holds an index instead of the parameters, so WsParams needs no metatype. The
    // numbers must match the positions in cases[] in the test below.
    void webServiceFormFlattensParameters_data()
    {
        QTest::addColumn<int>("caseIndex");
        QTest::addColumn<QString>("expected");
        QTest::newRow("scalars in order") << 0 << "userid=7&limit=10";
        // Nested values get one bracket per level. The null "skip" entry produces no field, and
        // the second map keeps index 1.
        QTest::newRow("list of maps with null") << 1 << "options[0][name]=x&options[0][value]=1&options[1][value]=true";
        // Booleans are written as words, and a whole double keeps its fraction, so 10.0 stays
        // "10.0".
        QTest::newRow("flags, fractions, text") << 2 << "a=false&b=1.5&c=10.0&d=课程";
        QTest::newRow("null parameter adds nothing") << 3 << "";
        // The list under "k" first gives k[0]=early. The later parameter named "k[0]" replaces the
        // value but keeps the position, ahead of "other".
        QTest::newRow("later duplicate replaces in place") << 4 << "k[0]=late&other=1";
    }
    void webServiceFormFlattensParameters()
    {
        QFETCH(int, caseIndex);
        QFETCH(QString, expected);
        const WsParams cases[] = {
            {{u"userid"_qs, 7}, {u"limit"_qs, 10}},
            {{u"options"_qs,
              WsValue::List{WsValue::Map{{u"name"_qs, u"x"}, {u"value"_qs, 1}, {u"skip"_qs, nullptr}},
                            WsValue::Map{{u"value"_qs, true}}}}},
            {{u"a"_qs, false}, {u"b"_qs, 1.5}, {u"c"_qs, 10.0}, {u"d"_qs, u"课程"}},
            {{u"none"_qs, nullptr}},
            {{u"k"_qs, WsValue::List{u"early"}}, {u"other"_qs, 1}, {u"k[0]"_qs, u"late"}},
        };
        const FormFields fields = webServiceForm(u"tok"_qs, u"fn"_qs, cases[caseIndex]);
        const QString prefix = QStringLiteral("wstoken=tok&moodlewsrestformat=json&wsfunction=fn");
        // When the parameters add nothing, the form must end with the prefix and have no trailing
        // '&'.
        QCOMPARE(fieldList(fields), expected.isEmpty() ? prefix : prefix + u'&' + expected);
    }

    void formEncoding()
    {
        FormFields fields;
        // A real plus has to become %2B because '+' stands for a blank. The é is encoded as its
        // two UTF-8 bytes, C3 and A9, while ~ . _ - stay as they are.
        fields.set(u"user name"_qs, u"a+b&c=d/é~._-"_qs);
        // A field without a value is still sent, as "x=".
        fields.set(u"x"_qs, QString());
        QCOMPARE(fields.encoded(), QByteArray("user+name=a%2Bb%26c%3Dd%2F%C3%A9~._-&x="));
    }

    // The rows step through the places a text may come from: message, error, errorcode and
    // debuginfo. An entry that is blank or not text is passed over, and a fixed sentence is the
    // last resort.
    void errorDocuments_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<bool>("isError");
        QTest::addColumn<QString>("message");
        QTest::newRow("invalid token")
            << QByteArray("{'exception':'moodle_exception','errorcode':'invalidtoken','message':' Invalid token - token not found '}")
            << true << "Invalid token - token not found";
        QTest::newRow("blank message falls to error") << QByteArray("{'exception':'x','message':'  ','error':'E'}")
                                                      << true << "E";
        QTest::newRow("errorcode only") << QByteArray("{'exception':'x','message':5,'errorcode':'code'}") << true
                                        << "code";
        QTest::newRow("debuginfo last") << QByteArray("{'exception':'x','debuginfo':'dbg'}") << true << "dbg";
        QTest::newRow("nothing usable") << QByteArray("{'exception':'x'}") << true << "接口调用失败。";
        // The two functions are independent: text can be extracted even from an object that does
        // not count as an error.
        QTest::newRow("empty exception is a result") << QByteArray("{'exception':'','message':'m'}") << false
                                                     << "m";
        // Only non-empty text under "exception" marks an error; the value true does not.
        QTest::newRow("non-text exception is a result") << QByteArray("{'exception':true}") << false
                                                        << "接口调用失败。";
    }
    void errorDocuments()
    {
        QFETCH(QByteArray, document);
        QFETCH(bool, isError);
        QFETCH(QString, message);
        const QJsonObject object = json(document.constData()).toObject();
        QCOMPARE(isErrorDocument(object), isError);
        QCOMPARE(extractWsError(object), message);
    }

    void timelineStopsWhenTheSiteIgnoresTheCursor()
    {
        ScriptedSite site;
        // Whatever the cursor, the same ten events return with lastid 10. The second page holds
        // nothing new, so reading ends after cursors 0 and 10 with ten events.
        site.answer = [](qint64, int) { return page(eventRange(1, 10), true, {{u"lastid"_qs, 10}}); };
        QCOMPARE(site.read().size(), std::size_t(10));
        QCOMPARE(site.cursors, (QList<qint64>{0, 10}));
    }

    // Another page is asked for when the last one was full, at 50 events, or when the site says
    // there is more. An empty page ends the reading even if the site claims more.
    void timelinePagingEnds_data()
    {
        QTest::addColumn<int>("firstPageSize");
        QTest::addColumn<bool>("canLoadMore");
        QTest::addColumn<int>("calls");
        QTest::newRow("short page, no more") << 49 << false << 1;
        QTest::newRow("full page, no more: one more ask") << 50 << false << 2;
        QTest::newRow("short page, more") << 10 << true << 2;
        QTest::newRow("empty page, more") << 0 << true << 1;
    }
    void timelinePagingEnds()
    {
        QFETCH(int, firstPageSize);
        QFETCH(bool, canLoadMore);
        QFETCH(int, calls);
        ScriptedSite site;
        // From the second call on the page is empty, so the number of calls depends on the first
        // page alone.
        site.answer = [&](qint64, int call) {
            return call == 1 ? page(eventRange(1, firstPageSize), canLoadMore) : page({}, false);
        };
        QCOMPARE(site.read().size(), std::size_t(firstPageSize));
        QCOMPARE(site.cursors.size(), calls);
    }

    void timelineCursors()
    {
        ScriptedSite site;
        site.answer = [](qint64 cursor, int) -> QJsonValue {
            // A lastid of 0 is no usable cursor, so lasteventid is taken, and its text "120" is
            // read as a number.
            if (cursor == 0)
                return page({timelineEvent(3), timelineEvent(7)}, true, {{u"lastid"_qs, 0}, {u"lasteventid"_qs, "120"}});
            // Without a cursor from the site, the greatest id is used: 130, although 125 comes
            // last on the page.
            if (cursor == 120)
                return page({timelineEvent(130), timelineEvent(125)}, true); // neither lastid nor lasteventid
            // Following lastid 5 would go back behind 130 and read old events again, so the next
            // cursor is 131.
            if (cursor == 130)
                return page({timelineEvent(131)}, true, {{u"lastid"_qs, 5}}); // backwards: greatest id wins
            return page({}, false);
        };
        site.read();
        QCOMPARE(site.cursors, (QList<qint64>{0, 120, 130, 131}));
    }

    void timelineNeverAsksForAFiftyFirstPage()
    {
        ScriptedSite site;
        // This site has no end: each page is full and starts right after the cursor, so only the
        // client's own limit can stop the reading.
        site.answer = [](qint64 cursor, int) { return page(eventRange(cursor + 1, 50), true); };
        const auto items = site.read();
        QCOMPARE(site.cursors.size(), 50);
        // The fiftieth call uses cursor 49 * 50 = 2450. Reaching the limit is not an error; the
        // 2500 events read so far are returned.
        QCOMPARE(site.cursors.last(), qint64(49 * 50));
        QCOMPARE(items.size(), std::size_t(2500));
    }

    void timelineDropsBadAndRepeatedEventsAndSorts()
    {
        ScriptedSite site;
        site.answer = [](qint64 cursor, int) -> QJsonValue {
            if (cursor == 0) {
                QJsonObject repeated = timelineEvent(5, 9 * 3600);
                // Ids that are zero, negative or not numeric are dropped. Event 6 stays, but its
                // timesort of 0 means no due time, and its timedue of 100 is not used instead.
                return page({timelineEvent(0), timelineEvent(-4), QJsonObject{{u"id"_qs, u"x"_qs}, {u"timesort"_qs, 1}},
                             QJsonObject{{u"id"_qs, 6}, {u"timesort"_qs, 0}, {u"timedue"_qs, 100}}, repeated,
                             timelineEvent(4, 8 * 3600)},
                            true, {{u"lastid"_qs, 6}});
            }
            if (cursor == 6) {
                QJsonObject again = timelineEvent(5, 1); // the first delivery wins
                again.insert(u"name"_qs, u"second"_qs);
                return page({again, QJsonObject{{u"id"_qs, 9}}}, false);
            }
            return page({}, false);
        };
        const auto items = site.read();
        // Event 4 is due at 28800 and event 5 at 32400; events 6 and 9 have no due time and go
        // last. Had the second delivery of event 5 won, its time of 1 would have put it first.
        QCOMPARE(ids(items), (QList<qint64>{4, 5, 6, 9}));
        QCOMPARE(items[1].name, QStringLiteral("E5"));
        QVERIFY(!items[2].dueAt && !items[3].dueAt);
    }

    void timelinePageMustBeAnObject()
    {
        ScriptedSite site;
        // A list where the page object belongs must throw; treating it as an empty page would hide
        // a malformed answer as an empty timeline.
        site.answer = [](qint64, int) { return json("[1]"); };
        try {
            site.read();
            QFAIL("expected a failure");
        } catch (const MoodleApiException &e) {
            QCOMPARE(e.message(), QStringLiteral("接口返回格式异常，预期对象。"));
            QVERIFY(!e.retryable());
        }
        // The wrapped form of the events is read too.
        site.cursors.clear();
        // The events may lie one level deeper, under "data". The 7 is not an object and is
        // skipped, which leaves one event.
        site.answer = [](qint64, int) { return json("{'data':{'events':[{'id':1},7]}}"); };
        QCOMPARE(site.read().size(), std::size_t(1));
    }

    // Courses may come as a bare list or under "courses", with the same result. The stray 3 is
    // skipped, while a course without a name is kept.
    void courseAnswers()
    {
        const auto bare = readMyCourses(json("[{'id':1,'fullname':'A'},3,{'id':2}]"));
        const auto wrapped = readMyCourses(json("{'courses':[{'id':1,'fullname':'A'},3,{'id':2}]}"));
        QCOMPARE(bare.size(), std::size_t(2));
        QCOMPARE(wrapped.size(), std::size_t(2));
        QCOMPARE(wrapped[0].fullName, QStringLiteral("A"));
        // A "courses" entry that is not a list gives an empty result and no exception.
        QVERIFY(readMyCourses(json("{'courses':{}}")).empty());

        QCOMPARE(readRecentCourses(json("[{'id':1}]")).size(), std::size_t(1));
        QCOMPARE(readRecentCourses(json("{'courses':[{'id':1},{'id':2}]}")).size(), std::size_t(2));
        QVERIFY(readRecentCourses(json("{'warnings':[]}")).empty());

        // Sections come back ordered by number, and the text entry is dropped.
        const auto sections = readCourseContents(json("[{'section':3},{'section':0},'x',{'section':1}]"));
        QCOMPARE(sections.size(), std::size_t(3));
        QCOMPARE(sections[0].sectionNumber, 0);
        QCOMPARE(sections[1].sectionNumber, 1);
        QCOMPARE(sections[2].sectionNumber, 3);
        QVERIFY(readCourseContents(json("{'sections':[]}")).empty());
    }

    // Names are trimmed before they are compared, so " Ann " repeats "Ann" and is dropped. A
    // contact without a name is skipped, and an empty fullname falls back to displayname.
    void teacherNames()
    {
        QJsonArray contacts{QJsonObject{{u"fullname"_qs, u"Ann"_qs}}, QJsonObject{{u"fullname"_qs, u" Ann "_qs}},
                            QJsonObject{{u"id"_qs, 3}}, u"junk"_qs,
                            QJsonObject{{u"fullname"_qs, u""_qs}, {u"displayname"_qs, u"Bo"_qs}}};
        // Eleven more names make thirteen usable ones. The result stops at eight: Ann, Bo and T0
        // to T5.
        for (int i = 0; i < 11; ++i)
            contacts.append(QJsonObject{{u"fullname"_qs, u"T%1"_qs.arg(i)}});
        const QJsonObject answer{{u"courses"_qs, QJsonArray{QJsonObject{{u"contacts"_qs, contacts}}}}};
        QCOMPARE(readCourseTeacherNames(answer),
                 (QStringList{u"Ann"_qs, u"Bo"_qs, u"T0"_qs, u"T1"_qs, u"T2"_qs, u"T3"_qs, u"T4"_qs, u"T5"_qs}));
        QVERIFY(readCourseTeacherNames(json("{'courses':[]}")).isEmpty());
        // Just the first course entry is looked at. It is a number here, so the valid contact in
        // the second entry is not used.
        QVERIFY(readCourseTeacherNames(json("{'courses':[1,{'contacts':[{'fullname':'A'}]}]}")).isEmpty());
        QVERIFY(readCourseTeacherNames(json("{'courses':[{'contacts':{}}]}")).isEmpty());
    }

    // The token and the login-page verdict are separate results: a page can count as a login page
    // without giving a token.
    void loginPages_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("token");
        QTest::addColumn<bool>("loginPage");
        // The token is returned without the blanks around it.
        QTest::newRow("double quotes")
            << R"(<form action="https://q/login/index.php"><input type="hidden" name="logintoken" value=" tok1 ">)"
            << "tok1" << true;
        // Tag and attribute names match in any case, and a line break may separate the attributes,
        // but the token keeps its own capitals.
        QTest::newRow("single quotes, capitals") << "<INPUT NAME='LOGINTOKEN'\n\tVALUE='Tok2'>" << "Tok2" << true;
        // With no blank between the attributes no token is read, yet the logintoken field alone
        // still marks the page as a login page.
        QTest::newRow("no blank before value") << R"(<input name="logintoken"value="x">)" << "" << true;
        // A logout link also contains "login/" in its path, and must not make a signed-in page
        // look like the login page.
        QTest::newRow("dashboard") << R"(<a href="https://q/login/logout.php?sesskey=1">Log out</a>)" << ""
                                   << false;
        // The path /login/index.php is enough to mark the page, whatever its case.
        QTest::newRow("link to the login page") << R"(<a href="/LOGIN/index.php">)" << "" << true;
    }
    void loginPages()
    {
        QFETCH(QString, page);
        QFETCH(QString, token);
        QFETCH(bool, loginPage);
        QCOMPARE(extractLoginToken(page), token);
        QCOMPARE(looksLikeLoginPage(page), loginPage);
    }
};

QTEST_GUILESS_MAIN(TstMoodleProtocol)
#include "tst_moodle_protocol.moc"
