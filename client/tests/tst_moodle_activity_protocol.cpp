/*
 * Checks, on literal JSON, HTML and links, how Moodle's answers become the client's timeline,
 * forum, assignment and quiz data, and how quiz drafts become the name and value pairs of a save.
 * Qt Test runs the private slots, and a slot with a `_data` partner runs once per row of that
 * table. Refusals arrive as MoodleApiException, so those tests compare the message and the retry
 * flag. The slots share nothing but constants and small builders, so they can run in any order.
 * The parsed question 3 serves twice: its fields are checked first, then it goes into a snapshot
 * to test the drafts.
 */
#include "course_site/models/quiz_attempt_data.h"
#include "course_site/models/timeline_detail_data.h"
#include "course_site/services/moodle_activity_protocol.h"
#include "course_site/services/moodle_api_exception.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

using namespace velmira;
using namespace velmira::moodle;

namespace {

// The origin that links are compared with: scheme, host and port all count. The rows with http or
// port 8443 therefore stay without a token, while an explicit 443, the default for https, still
// matches.
const QUrl kSite(QStringLiteral("https://quorel.zuvi.test"));

// Sets just the three fields that the choice of a detail type is tested on. An empty argument
// means the site gave no such value, so a row can show which field decides.
TimelineItem itemOf(const QString &moduleName, const QString &activityType, const QString &url)
{
    TimelineItem item;
    item.moduleName = moduleName;
    item.activityType = activityType;
    item.url = url;
    return item;
}

// Text that is not valid JSON, or whose top level is an array, gives an empty object and no error.
// A typo in a literal therefore shows up as missing values in the test, and a top-level list has
// to be wrapped under a key.
QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(text).object();
}

// One question of slot 3 with every kind of control the site's question types
// write, the ones that must be left out among them.
const char *kQuestionThree = R"HTML(
<div class="que shortanswer">
 <div class="info"><h3 class="no">Question <span class="qno">  3 </span></h3><div class="state">Not yet
   answered</div></div>
 <div class="formulation">
  <input type="hidden" name="q345:3_:sequencecheck" value=" 2 ">
  <div class="qtext"><p>Name the   capital</p></div>
  <label for="q345:3_answer">Answer "one"</label>
  <input type="text" id="q345:3_answer" name="q345:3_answer" value="Par" maxlength="0">
  <input type="number" name="q345:3_count" maxlength="99999">
  <input name="q345:3_plain" maxlength="abc">
  <input type="text" name="q345:3_locked" readonly>
  <input type="text" name="q345:3_off" disabled="disabled">
  <input type="text" name="q345:31_answer" value="other slot">
  <input type="hidden" name="q345:3_hidden" value="h">
  <label><input type="radio" name="q345:3_choice" value="0" checked> Paris</label>
  <label><input type="radio" name="q345:3_choice" value="1"> Lyon</label>
  <input type="radio" name="q345:3_choice" value=""> 
  <input type="radio" name="q345:3_blank" value="">
  <input type="radio" name="q345:3_blank">
  <input type="checkbox" id="c1" name="q345:3_multi" value="a" checked><label for="c1">Alpha</label>
  <input type="checkbox" name="q345:3_multi" value="b" checked>
  <textarea name="q345:3_essay">  draft
text </textarea>
  <textarea name="q345:3_ro" readonly>x</textarea>
  <label for="s1">Pick</label>
  <select id="s1" name="q345:3_pick" readonly><option value="">Choose...</option><option value="x" selected> X
   ray</option><option>No value</option></select>
  <select name="q345:3_gone" disabled><option value="1">1</option></select>
 </div>
</div>)HTML";

// Returns a value, so QVERIFY can't be used here: on failure it expands to a bare `return`. qFatal
// ends the whole run instead, which keeps the callers from reading an empty optional.
QuizQuestionData parsedQuestionThree()
{
    // The slot decides which controls belong to the question. With slot 3 the names starting
    // `q345:3_` count, while `q345:31_answer` belongs to slot 31 although it shares the first
    // characters.
    const auto question = parseQuizQuestion(QJsonObject{{u"slot"_qs, 3},
                                                        {u"type"_qs, u"shortanswer"_qs},
                                                        {u"html"_qs, QString::fromUtf8(kQuestionThree)}});
    if (!question)
        qFatal("question 3 did not parse");
    return *question;
}

// Builds an attempt that accepts drafts: it exists and its state is `inprogress`. A test that
// needs a refusal changes the state afterwards.
QuizAttemptSnapshot snapshotWith(std::vector<QuizQuestionData> questions)
{
    QuizAttemptSnapshot snapshot;
    snapshot.attemptId = 9;
    snapshot.state = u"inprogress"_qs;
    snapshot.hasAttempt = true;
    snapshot.questions = std::move(questions);
    return snapshot;
}

// Gives a question one text field limited to 10 units and one choice of `0` or `1` limited to 500.
// The refusal rows go one past these limits, with 11 and 501 units, so the numbers must change
// together. The slot is part of the names: slot 2 yields `q1:2_answer` and `q1:2_choice`.
QuizQuestionData simpleQuestion(int slot, const QString &checkName, const QString &checkValue)
{
    QuizQuestionData question;
    question.slot = slot;
    question.sequenceCheckName = checkName;
    question.sequenceCheckValue = checkValue;
    // The kind is not set here, so this field keeps the default one, while the choice below names
    // its kind.
    QuizAnswerField text;
    text.name = u"q1:%1_answer"_qs.arg(slot);
    text.maxLength = 10;
    QuizAnswerField choice;
    choice.name = u"q1:%1_choice"_qs.arg(slot);
    choice.kind = QuizAnswerFieldKind::choice;
    choice.options = {{u"0"_qs, u"No"_qs}, {u"1"_qs, u"Yes"_qs}};
    choice.maxLength = 500;
    question.fields = {text, choice};
    return question;
}

// Turns a list of maps into `key=value` strings so that one comparison covers both content and
// order. An entry with a name and a value gives two strings, in the map's own order. std::get
// throws when an entry is not a map or a value is not a string, so a wrong shape fails the test
// too.
QStringList flattened(const WsValue::List &data)
{
    QStringList out;
    for (const WsValue &entry : data) {
        for (const auto &[key, value] : std::get<WsValue::Map>(entry.data))
            out << key + u'=' + std::get<QString>(value.data);
    }
    return out;
}

// Holds one link per case: the same file spelt with `%20` and with a plain space, a placeholder
// path with no matching file, a direct plug-in file link of the site, one of another host, and a
// placeholder in plain text. The blanks at both ends are there to be trimmed.
const char *kIntroHtml = R"(  <a href="@@PLUGINFILE@@/week%201.pdf">w</a> <a href="@@PLUGINFILE@@/week 1.pdf">v</a>
<img src="@@PLUGINFILE@@/x.png"> <a href="https://quorel.zuvi.test/webservice/pluginfile.php/3/b.pdf">b</a>
<a href="https://evil.zuvi.test/pluginfile.php/3/c.pdf">c</a> @@PLUGINFILE@@/gone.pdf  )";

// Both spellings of the week 1 file must end as the same address, hence `%1` twice. Placeholders
// with no usable file address fall back to the site's address plus the path and get no token.
const char *kIntroExpected = R"(<a href="%1">w</a> <a href="%1">v</a>
<img src="https://quorel.zuvi.test/x.png"> <a href="https://quorel.zuvi.test/webservice/pluginfile.php/3/b.pdf?token=tk">b</a>
<a href="https://evil.zuvi.test/pluginfile.php/3/c.pdf">c</a> https://quorel.zuvi.test/gone.pdf)";

} // namespace

// Makes the enum usable as a column of a data table. The macro specialises a template in Qt's own
// namespace, so it has to stand outside the unnamed namespace above, with the full name of the
// type.
Q_DECLARE_METATYPE(velmira::TimelineDetailType)

class TstMoodleActivityProtocol : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The rows fix the order of evidence: a module name or activity type wins over the link, and
    // the link's path decides only when both are empty. Names and paths are matched whatever their
    // case.
    void detailKind_data()
    {
        QTest::addColumn<TimelineItem>("item");
        QTest::addColumn<TimelineDetailType>("type");
        QTest::newRow("assign type beats forum url")
            << itemOf({}, u"assign"_qs, u"https://x/mod/forum/view.php?id=1"_qs) << TimelineDetailType::assignment;
        QTest::newRow("forum module beats mediasite url")
            << itemOf(u"forum"_qs, {}, u"https://x/mod/mediasite/view.php"_qs) << TimelineDetailType::forum;
        QTest::newRow("assignment by url, any case")
            << itemOf({}, {}, u"https://x/MOD/ASSIGN/view.php"_qs) << TimelineDetailType::assignment;
        QTest::newRow("mediasite by type") << itemOf({}, u"MediaSite"_qs, {}) << TimelineDetailType::mediasite;
        // All three fields agree on quiz here, yet the result is generic, so this is not a case of
        // missing data.
        QTest::newRow("quiz is generic")
            << itemOf(u"quiz"_qs, u"quiz"_qs, u"https://x/mod/quiz/view.php?id=3"_qs) << TimelineDetailType::generic;
    }
    void detailKind()
    {
        QFETCH(TimelineItem, item);
        // QTEST fetches the expected column itself, which is why just the item is fetched above.
        QTEST(detailTypeOf(item), "type");
    }

    // For both lookups 0 means "not found", so callers can't tell a missing id from an unreadable
    // one: `f=3` without an `id` and `id=abc` both give 0.
    void moduleLookups()
    {
        QCOMPARE(extractCourseModuleId(u"https://quorel.zuvi.test/mod/forum/view.php?id=812"_qs), 812);
        QCOMPARE(extractCourseModuleId(u"https://quorel.zuvi.test/mod/forum/view.php?f=3"_qs), 0);
        QCOMPARE(extractCourseModuleId(u"https://quorel.zuvi.test/mod/forum/view.php?id=abc"_qs), 0);
        // The instance may come as text or as a number, and the module name is compared without
        // regard to case, so `Forum` with `"41"` gives 41.
        const QJsonValue forum = json(R"({"cm":{"modname":"Forum","instance":"41"}})");
        QCOMPARE(moduleInstanceFrom(forum, u"forum"_qs), 41);
        // An instance number of another kind of module must not be taken for a forum's, so the
        // name is checked before the number is used.
        QCOMPARE(moduleInstanceFrom(json(R"({"cm":{"modname":"quiz","instance":41}})"), u"forum"_qs), 0);
        QCOMPARE(moduleInstanceFrom(json(R"({"cm":[1]})"), u"forum"_qs), 0);
        // The two wrong shapes differ: a `cm` that is a list counts as not found, but an answer
        // that is a list at its top level throws.
        QVERIFY_THROWS_EXCEPTION(MoodleApiException, moduleInstanceFrom(QJsonArray{}, u"forum"_qs));
    }

    // The token used is `T+1`, and its plus sign must come out as `%2B`, since a bare plus in a
    // query is often read as a space. Rows whose two columns are equal are links that must pass
    // through unchanged.
    void tokenDecoration_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("expected");
        // A relative link gets its token but stays relative; the site's address is not put in
        // front.
        QTest::newRow("relative") << u"/pluginfile.php/5/mod_assign/intro/a.pdf"_qs
                                  << u"/pluginfile.php/5/mod_assign/intro/a.pdf?token=T%2B1"_qs;
        // Characters outside ASCII and the space are percent-encoded as UTF-8 in the path.
        QTest::newRow("raw name") << u"/pluginfile.php/5/第一周 课件.pdf"_qs
                                  << u"/pluginfile.php/5/%E7%AC%AC%E4%B8%80%E5%91%A8%20%E8%AF%BE%E4%BB%B6.pdf?token=T%2B1"_qs;
        // Blanks around the link are trimmed. The query it already has is left as written,
        // including the plus in `a+b`, and the token goes last.
        QTest::newRow("same origin keeps its query order")
            << u" https://quorel.zuvi.test/webservice/pluginfile.php/5/a.pdf?forcedownload=1&x=a+b "_qs
            << u"https://quorel.zuvi.test/webservice/pluginfile.php/5/a.pdf?forcedownload=1&x=a+b&token=T%2B1"_qs;
        // The host is compared and given back in lower case, while the explicit port stays in the
        // result.
        QTest::newRow("explicit 443 is the same origin")
            << u"https://QUOREL.zuvi.test:443/pluginfile.php/5/a.pdf"_qs
            << u"https://quorel.zuvi.test:443/pluginfile.php/5/a.pdf?token=T%2B1"_qs;
        // An empty token is filled in where it stands, before `b=1`. Appending a second one would
        // leave two parameters of the same name.
        QTest::newRow("empty token keeps its place")
            << u"https://quorel.zuvi.test/pluginfile.php/5/a.pdf?token=&b=1"_qs
            << u"https://quorel.zuvi.test/pluginfile.php/5/a.pdf?token=T%2B1&b=1"_qs;
        // A token that already has a value is kept, even though it differs from the one passed in.
        QTest::newRow("present token") << u"https://quorel.zuvi.test/pluginfile.php/5/a.pdf?token=mine"_qs
                                       << u"https://quorel.zuvi.test/pluginfile.php/5/a.pdf?token=mine"_qs;
        QTest::newRow("another host") << u"https://evil.zuvi.test/pluginfile.php/5/a.pdf"_qs
                                      << u"https://evil.zuvi.test/pluginfile.php/5/a.pdf"_qs;
        QTest::newRow("http on an https site") << u"http://quorel.zuvi.test/pluginfile.php/5/a.pdf"_qs
                                               << u"http://quorel.zuvi.test/pluginfile.php/5/a.pdf"_qs;
        QTest::newRow("another port") << u"https://quorel.zuvi.test:8443/pluginfile.php/5/a.pdf"_qs
                                      << u"https://quorel.zuvi.test:8443/pluginfile.php/5/a.pdf"_qs;
        // Has a scheme but no host. The path alone looks like a plug-in file, which must not be
        // enough to earn a token.
        QTest::newRow("scheme and fragment without authority")
            << u"mailto:/pluginfile.php/5/a.pdf#x"_qs << u"mailto:/pluginfile.php/5/a.pdf#x"_qs;
        // A link starting with two slashes names a host, so it is not a path of the site although
        // it has no scheme.
        QTest::newRow("authority without scheme") << u"//evil.zuvi.test/pluginfile.php/5/a.pdf"_qs
                                                  << u"//evil.zuvi.test/pluginfile.php/5/a.pdf"_qs;
        // Read as a browser reads links: these go to another host, so they
        // keep what they are.
        QTest::newRow("backslashes after the scheme")
            << u"https:\\\\evil.zuvi.test\\pluginfile.php/5/a.pdf"_qs << u"https:\\\\evil.zuvi.test\\pluginfile.php/5/a.pdf"_qs;
        QTest::newRow("four slashes") << u"////evil.zuvi.test/x/pluginfile.php/5/a.pdf"_qs
                                      << u"////evil.zuvi.test/x/pluginfile.php/5/a.pdf"_qs;
        QTest::newRow("slash and backslash") << u"/\\evil.zuvi.test/pluginfile.php/5/a.pdf"_qs
                                             << u"/\\evil.zuvi.test/pluginfile.php/5/a.pdf"_qs;
        // Browsers drop tabs from a link before reading it, so this one becomes two slashes
        // followed by a host.
        QTest::newRow("a tab between the slashes") << u"/\t/evil.zuvi.test/pluginfile.php/5/a.pdf"_qs
                                                   << u"/\t/evil.zuvi.test/pluginfile.php/5/a.pdf"_qs;
        // Browsers read the backslash as a slash, which ends the host there. What follows the `@`
        // is then part of the path, though a stricter reader would take the site for the host.
        QTest::newRow("backslash before the site as a login")
            << u"https://evil.zuvi.test\\@quorel.zuvi.test/pluginfile.php/5/a.pdf"_qs
            << u"https://evil.zuvi.test\\@quorel.zuvi.test/pluginfile.php/5/a.pdf"_qs;
        // The host is the site's own, but a user name in front of it is enough to withhold the
        // token.
        QTest::newRow("a login") << u"https://eve@quorel.zuvi.test/pluginfile.php/5/a.pdf"_qs
                                 << u"https://eve@quorel.zuvi.test/pluginfile.php/5/a.pdf"_qs;
        // The dot makes the host a different string from the site's, and the comparison does not
        // strip it.
        QTest::newRow("a trailing dot") << u"https://quorel.zuvi.test./pluginfile.php/5/a.pdf"_qs
                                        << u"https://quorel.zuvi.test./pluginfile.php/5/a.pdf"_qs;
        // The site itself however it is written, given in one plain form.
        QTest::newRow("the site under backslashes") << u"https:\\\\quorel.zuvi.test\\pluginfile.php\\5\\a.pdf"_qs
                                                    << u"https://quorel.zuvi.test/pluginfile.php/5/a.pdf?token=T%2B1"_qs;
        // A path of the site that, written alone, would name another host:
        // it stays the site's path.
        QTest::newRow("a path that reads as a link") << u"https:https://evil.zuvi.test/pluginfile.php/5/a.pdf"_qs
                                                     << u"./https://evil.zuvi.test/pluginfile.php/5/a.pdf?token=T%2B1"_qs;
        // The origin matches, but the path is not one of plug-in files, so ordinary pages of the
        // site get no token.
        QTest::newRow("not a plug-in file") << u"https://quorel.zuvi.test/mod/assign/view.php?id=1"_qs
                                            << u"https://quorel.zuvi.test/mod/assign/view.php?id=1"_qs;
        QTest::newRow("blank") << u"   "_qs << QString();
    }
    void tokenDecoration()
    {
        QFETCH(QString, url);
        QTEST(decoratePluginFileUrlWithToken(url, u"T+1"_qs, kSite), "expected");
    }

    // Covers three sources of links: placeholders resolved through the list of files, links
    // written out in the HTML, and addresses standing in plain text.
    void introHtmlGetsWorkingLinks()
    {
        // Placeholders are matched to these entries by file name. The second entry has a name but
        // no address, so `gone.pdf` must take the same fallback as a file that isn't listed.
        const std::vector<SubmissionFile> files{
            {u"week 1.pdf"_qs, u"https://quorel.zuvi.test/pluginfile.php/9/mod_assign/intro/week%201.pdf"_qs, 0, {}, 0},
            {u"gone.pdf"_qs, QString(), 0, {}, 0},
        };
        const QString html = QString::fromUtf8(kIntroHtml);
        const QString withToken = u"https://quorel.zuvi.test/pluginfile.php/9/mod_assign/intro/week%201.pdf?token=tk"_qs;
        // One call to arg fills both `%1` marks. A second call on the result would take the `%20`
        // of the inserted address for another mark.
        const QString expected = QString::fromUtf8(kIntroExpected).arg(withToken);
        QCOMPARE(normalizeAssignmentIntroHtml(html, files, u"tk"_qs, u"https://quorel.zuvi.test"_qs), expected);
        QCOMPARE(normalizeAssignmentIntroHtml(u"  "_qs, files, u"tk"_qs, u"https://quorel.zuvi.test"_qs), QString());

        // A site address planted inside a link to another host, or behind a
        // character reference, gets no token; links of their own do.
        const QString planted = QString::fromUtf8(
            R"(<a href="https:\\evil.test\x?https://quorel.zuvi.test/pluginfile.php/1/a.pdf">a</a>)"
            R"(<a href="https://evil.test/?u=https://quorel.zuvi.test/pluginfile.php/1/b.pdf">b</a>)"
            R"(<a href="https://evil.test&#92;@quorel.zuvi.test/pluginfile.php/1/c.pdf">c</a>)"
            R"(<a href="javascript:void(0)//https://quorel.zuvi.test/pluginfile.php/1/d.pdf">d</a>)"
            R"(<a href="https://quorel.zuvi.test/pluginfile.php/1/e.pdf">e</a>)"
            R"(<a href=https://quorel.zuvi.test/pluginfile.php/1/f.pdf>f</a> 见https://quorel.zuvi.test/pluginfile.php/1/g.pdf)");
        // The list of files is empty, so any token in the result comes from the links themselves.
        const QString normalised = normalizeAssignmentIntroHtml(planted, {}, u"tk"_qs, u"https://quorel.zuvi.test"_qs);
        // Each text includes the closing quote right after `.pdf`, so a token added to that link
        // would break the match.
        for (const char *kept : {"a.pdf\">", "b.pdf\">", "c.pdf\">", "d.pdf\">"})
            QVERIFY2(normalised.contains(QString::fromLatin1(kept)), qPrintable(normalised));
        // The three decorated forms are a quoted attribute, an unquoted one, and an address in
        // running text right after a character that is not a space.
        for (const char *decorated : {"e.pdf?token=tk\">", "f.pdf?token=tk>", "g.pdf?token=tk"})
            QVERIFY2(normalised.contains(QString::fromLatin1(decorated)), qPrintable(normalised));
        // Exactly three tokens in the whole text also rules out one added somewhere else in the
        // four links that are kept.
        QCOMPARE(normalised.count(u"token="), 3);
    }

    // Feeds the mixed types a site may send, such as a due date as text and a flag as `"1"`, and
    // checks how the assignment and the last attempt are merged. The assignment has no name here,
    // so the title comes from the timeline item.
    void assignmentFieldsFromItsAnswers()
    {
        TimelineItem item;
        item.name = u"Essay"_qs;
        // The configs differ in their details on purpose: one entry belongs to feedback, not
        // submission, and the last two have no `subtype` yet still count.
        const QJsonObject assignment = json(R"({)"
R"("id": 7, "intro": "<p>Write&nbsp;it</p>", "duedate": "1700000000", "cutoffdate": 0,)"
R"("introattachments": [{"filename": "brief.pdf", "fileurl": "https://quorel.zuvi.test/pluginfile.php/1/brief.pdf", "filesize": 10},)"
R"({"fileurl": "https://quorel.zuvi.test/pluginfile.php/1/x"}, 3],)"
R"("configs": [{"plugin": "file", "subtype": "assignsubmission", "name": "enabled", "value": "0"},)"
R"({"plugin": "FILE", "subtype": "assignfeedback", "name": "enabled", "value": "1"},)"
R"({"plugin": "file", "name": "maxfilesubmissions", "value": "3"},)"
R"({"plugin": "onlinetext", "name": "enabled", "value": "1"}]})");
        // The plugins mix the student's file with feedback. The first feedback text is blank, so
        // the reader has to go on to the next one.
        const QJsonObject lastAttempt = json(R"({)"
R"("gradingstatus": "notgraded", "canedit": "1",)"
R"("submission": {"status": "submitted", "plugins": [)"
R"({"type": "file", "fileareas": [{"files": [{"filename": "mine.pdf", "fileurl": "https://quorel.zuvi.test/pluginfile.php/1/mine.pdf", "size": 5}]}]},)"
R"({"type": "comments"},)"
R"({"type": "editpdf_feedback", "editorfields": [{"text": "  "}]},)"
R"({"type": "comments_feedback", "editorfields": [{"text": " Good work "}]}]}})");
        const TimelineDetailData detail = assignmentDetail(item, 7, assignment, lastAttempt, u"tk"_qs, kSite,
                                                           u"https://quorel.zuvi.test"_qs);
        QCOMPARE(detail.type, TimelineDetailType::assignment);
        QCOMPARE(detail.title, u"Essay"_qs);
        // The plain text drops the tags and turns the non-breaking space into an ordinary one.
        QCOMPARE(detail.introText, u"Write it"_qs);
        QCOMPARE(detail.dueDateSeconds, 1700000000);
        QCOMPARE(detail.dueDate()->seconds(), 1700000000);
        // A cutoff of 0 means no date, the same as the opening date that is absent from the JSON.
        QVERIFY(!detail.cutoffDate());
        QVERIFY(!detail.openDate());
        // Two of three entries survive: the number 3 is not an object and is skipped, while the
        // file without a name is kept under a default one.
        QCOMPARE(detail.introFiles.size(), std::size_t(2));
        QCOMPARE(detail.introFiles[0].url, u"https://quorel.zuvi.test/pluginfile.php/1/brief.pdf?token=tk"_qs);
        QCOMPARE(detail.introFiles[1].name, u"未命名文件"_qs);
        QCOMPARE(detail.submissionFiles.size(), std::size_t(1));
        // Files of the submission keep their address as sent, unlike the intro files above, which
        // already carry the token.
        QCOMPARE(detail.submissionFiles[0].url, u"https://quorel.zuvi.test/pluginfile.php/1/mine.pdf"_qs);
        QCOMPARE(detail.submissionFiles[0].size, 5);
        QCOMPARE(detail.submissionStatus, u"submitted"_qs);
        QCOMPARE(detail.gradingStatus, u"notgraded"_qs);
        QVERIFY(detail.canEdit);
        QCOMPARE(detail.feedbackText, u"Good work"_qs);
        // The first file/enabled entry says no, but the submission has a file plugin.
        QVERIFY(detail.fileSubmissionEnabled);
        QVERIFY(detail.onlineTextEnabled);
        QCOMPARE(detail.maxFileSubmissions, 3);

        // Nothing from the site: the item's name and the submission's plugins alone.
        const TimelineDetailData bare = assignmentDetail(item, 7, {}, json(R"({"submission":{"plugins":[{"type":"onlinetext"}]}})"),
                                                         u"tk"_qs, kSite, u"https://quorel.zuvi.test"_qs);
        // With an empty assignment there are no configs, so the plugins of the submission decide
        // alone: `onlinetext` is listed and `file` is not. A missing `canedit` counts as no.
        QCOMPARE(bare.title, u"Essay"_qs);
        QVERIFY(!bare.fileSubmissionEnabled);
        QVERIFY(bare.onlineTextEnabled);
        QVERIFY(!bare.canEdit);
        QVERIFY(bare.introHtml.isEmpty());
    }

    // An empty message in a row means that the answer is accepted. The other rows give the exact
    // text shown to the user.
    void uploadAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        QTest::newRow("list") << 200 << QByteArray(R"([{"filename":"a"}])") << QString();
        // The status is judged before the body: the same `[]` under status 200 gets the message
        // about a bad format in the next row.
        QTest::newRow("413") << 413 << QByteArray("[]") << u"文件上传失败（HTTP 413）。"_qs;
        QTest::newRow("empty list") << 200 << QByteArray("[]") << u"文件上传返回格式异常。"_qs;
        // A blank `exception` does not make an error document, so this object is refused for its
        // shape and not with a message from the site.
        QTest::newRow("object") << 200 << QByteArray(R"({"exception":" "})") << u"文件上传返回格式异常。"_qs;
        QTest::newRow("error document")
            << 200 << QByteArray(R"({"exception":"moodle_exception","errorcode":"x","message":" Too big "})")
            << u"Too big"_qs;
        QTest::newRow("not json") << 200 << QByteArray("<html>") << u"服务端返回了不可解析的 JSON。"_qs;
    }
    // Both outcomes are checked: without an exception the expected message must be empty, and with
    // one the texts must match, so an unexpected refusal of the good row fails as well.
    void uploadAnswers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        try {
            checkUploadAnswer(status, body);
            QVERIFY(message.isEmpty());
        } catch (const MoodleApiException &e) {
            QCOMPARE(e.message(), message);
            QVERIFY(!e.retryable());
        }
    }

    // Checks which key wins when several could hold a value, and that entries which are not
    // objects are skipped.
    void forumRecords()
    {
        const auto discussions = extractForumDiscussions(json(R"({"d":[)"
R"({"discussion": 41, "id": 7, "message": "<p>Hi&nbsp;all</p>", "usermodifiedfullname": "Li", "timecreated": 5,)"
R"("numreplies": "3", "pinned": true, "locked": "1"},)"
R"({"id": 8, "subject": " ", "timemodified": 9}, "x"]})").value(u"d"_qs));
        QCOMPARE(discussions.size(), std::size_t(2));
        // `discussion` wins over `id`, so the result is 41 and not 7.
        QCOMPARE(discussions[0].id, 41);
        QCOMPARE(discussions[0].excerpt, u"Hi all"_qs);
        QCOMPARE(discussions[0].author, u"Li"_qs);
        // There is no `timemodified` in this record, so the creation time 5 is used.
        QCOMPARE(discussions[0].timeModified, 5);
        QCOMPARE(discussions[0].replyCount, 3);
        QVERIFY(discussions[0].pinned && discussions[0].locked);
        QCOMPARE(discussions[1].subject, u"无标题讨论"_qs);
        QCOMPARE(discussions[1].author, u"未知用户"_qs);

        // The time of a post is taken from `created`, `timecreated` or `modified`, whichever it
        // has, and the posts are sorted by it. The input order 300, 100, 200 becomes 100, 200,
        // 300.
        const auto posts = readForumPosts(json(R"({"posts":[)"
R"({"subject":"c","modified":300},{"created":100,"message":"<b>a</b>"},{"timecreated":200,"isprivatereply":1}]})"));
        QCOMPARE(posts.size(), std::size_t(3));
        QCOMPARE(posts[0].message, u"a"_qs);
        QCOMPARE(posts[0].subject, u"无标题"_qs);
        QCOMPARE(posts[1].timeCreated, 200);
        QVERIFY(posts[1].isPrivateReply);
        QCOMPARE(posts[2].subject, u"c"_qs);
        QCOMPARE(posts[2].timeCreatedAt()->seconds(), 300);
        // A `posts` value of the wrong type gives an empty list and does not throw.
        QVERIFY(readForumPosts(json(R"({"posts":{}})")).empty());
        QCOMPARE(extractForums(json(R"({"forums":[{"id":1},2]})")).size(), std::size_t(1));
    }

    // Of the attempts in progress the one with the highest id wins, here 9 over 7. The overdue
    // attempt 10 is higher still but is not eligible, nor is a finished one.
    void quizAttemptChoice()
    {
        const auto attempt = pickQuizAttempt(json(R"({"attempts":[)"
R"({"id":7,"state":"inprogress"},{"id":"9","state":"inprogress"},{"id":8,"state":"finished"},)"
R"({"id":10,"state":"overdue"}]})"));
        QVERIFY(attempt);
        // The attempt is handed back as it came. Its id is still text, and toString would give an
        // empty string if it had been turned into a number.
        QCOMPARE(attempt->value(u"id"_qs).toString(), u"9"_qs);
        QVERIFY(!pickQuizAttempt(json(R"({"attempts":[{"id":8,"state":"finished"}]})")));
        // Four texts come out of seven entries: the blank one is dropped, `c` appears once and `e`
        // is left out.
        QCOMPARE(quizMessages(json(R"({"messages":[{"message":"a"},{"message":" "},{"message":"b"},"c",)"
R"({"message":"c"},{"message":"d"},{"message":"e"}]})")), u"a b c d"_qs);
    }

    // Reads question 3 field by field. Text from the page has its runs of white space, line breaks
    // included, reduced to single spaces, and the sequence check value is trimmed from ` 2 ` to
    // `2`.
    void questionFields()
    {
        const QuizQuestionData q = parsedQuestionThree();
        QCOMPARE(q.slot, 3);
        QCOMPARE(q.number, u"3"_qs);
        QCOMPARE(q.type, u"shortanswer"_qs);
        QCOMPARE(q.text, u"Name the capital"_qs);
        QCOMPARE(q.state, u"Not yet answered"_qs);
        QCOMPARE(q.sequenceCheckName, u"q345:3_:sequencecheck"_qs);
        QCOMPARE(q.sequenceCheckValue, u"2"_qs);

        // The order of these names is what the indexes 0 to 6 further down rely on, so a control
        // added to the HTML may shift them.
        QStringList names;
        for (const QuizAnswerField &field : q.fields)
            names << field.name;
        // Text boxes, then choices, text areas and lists; locked, hidden,
        // foreign and option-less controls are left out.
        QCOMPARE(names, (QStringList{u"q345:3_answer"_qs, u"q345:3_count"_qs, u"q345:3_plain"_qs, u"q345:3_choice"_qs,
                                     u"q345:3_multi"_qs, u"q345:3_essay"_qs, u"q345:3_pick"_qs}));
        const QuizAnswerField &answer = q.fields[0];
        QCOMPARE(answer.kind, QuizAnswerFieldKind::text);
        QCOMPARE(answer.label, u"Answer \"one\""_qs);
        QCOMPARE(answer.values, QStringList{u"Par"_qs});
        // The `maxlength` is kept between 1 and 4000: 0 becomes 1, 99999 becomes 4000, and the
        // unreadable `abc` also gives 4000.
        QCOMPARE(answer.maxLength, 1);
        QCOMPARE(q.fields[1].maxLength, 4000);
        // A box without a `value` still has one entry, an empty string, so the list of values is
        // not empty.
        QCOMPARE(q.fields[1].values, QStringList{QString()});
        QCOMPARE(q.fields[2].maxLength, 4000);

        const QuizAnswerField &choice = q.fields[3];
        QCOMPARE(choice.kind, QuizAnswerFieldKind::choice);
        // The third radio button of this group has an empty value and is no option. The
        // `q345:3_blank` group has nothing but such buttons, so it is missing from the fields
        // altogether.
        QCOMPARE(choice.options.size(), std::size_t(2));
        QCOMPARE(choice.options[0].label, u"Paris"_qs);
        QCOMPARE(choice.values, QStringList{u"0"_qs});
        QVERIFY(!choice.multiple);
        QCOMPARE(choice.maxLength, 500);
        const QuizAnswerField &multi = q.fields[4];
        // Check boxes of one name form one field that can hold several values, and both are
        // ticked. The second box has no label, so its text stays empty.
        QCOMPARE(multi.values, (QStringList{u"a"_qs, u"b"_qs}));
        QVERIFY(multi.multiple);
        QCOMPARE(multi.options[0].label, u"Alpha"_qs);
        QCOMPARE(multi.options[1].label, QString());

        // The content of a text area is the user's own draft, so its blanks and line break are
        // kept, unlike those in labels.
        QCOMPARE(q.fields[5].values, QStringList{u"  draft\ntext "_qs});
        // This list is marked `readonly` and is still included, whereas a text area so marked is
        // left out; for lists it is `disabled` that excludes.
        const QuizAnswerField &pick = q.fields[6];
        QCOMPARE(pick.kind, QuizAnswerFieldKind::select);
        QCOMPARE(pick.label, u"Pick"_qs);
        // In a list, unlike in a radio group, options with an empty value count. The option with
        // no `value` attribute gets an empty value too, not its text.
        QCOMPARE(pick.options.size(), std::size_t(3));
        QCOMPARE(pick.options[0].value, QString());
        QCOMPARE(pick.options[1].label, u"X ray"_qs);
        QCOMPARE(pick.options[2].value, QString());
        QCOMPARE(pick.values, QStringList{u"x"_qs});
        QVERIFY(!pick.multiple);
    }

    // A question needs a slot above 0 and HTML that is not blank. Anything else missing gets a
    // default, as the plain question of slot 4 shows.
    void questionsLeftOutOrDefaulted()
    {
        QVERIFY(!parseQuizQuestion(json(R"({"slot":0,"html":"<p>x</p>"})")));
        QVERIFY(!parseQuizQuestion(json(R"({"slot":2,"html":"  "})")));
        const auto bare = parseQuizQuestion(json(R"({"slot":"4","html":"<p>plain</p>","number":12,"status":" Done "})"));
        QVERIFY(bare);
        // The HTML has no number or state to read, so both come from the JSON. Without a number
        // there either, the slot is used, as for slot 5 below.
        QCOMPARE(bare->number, u"12"_qs);
        QCOMPARE(bare->type, u"unknown"_qs);
        QCOMPARE(bare->state, u"Done"_qs);
        QVERIFY(bare->fields.empty());
        QVERIFY(bare->sequenceCheckName.isEmpty());
        const auto noNumber = parseQuizQuestion(json(R"({"slot":5,"html":"<p>x</p>"})"));
        QCOMPARE(noNumber->number, u"5"_qs);
        // Lengths count UTF-16 units; white space is ECMAScript's, U+3000 included.
        QCOMPARE(boundedQuizText(u"\u3000a\u00a0 b\n"_qs, 10), u"a b"_qs);
        // An emoji takes two units, so the two make four. The cut at 3 may therefore fall between
        // the halves of one character.
        QCOMPARE(boundedQuizText(u"😀😀"_qs, 3).size(), 3);
    }

    // Each row breaks one rule for the snapshot built in draftRefusals, which has slots 1 to 3. A
    // draft is written as three strings, a type that the data table can hold without further
    // declarations.
    void draftRefusals_data()
    {
        QTest::addColumn<bool>("active");
        QTest::addColumn<QList<QStringList>>("drafts");
        QTest::addColumn<QString>("message");
        const auto d = [](int slot, const QString &name, const QString &value) {
            return QStringList{QString::number(slot), name, value};
        };
        QTest::newRow("no active attempt") << false << QList<QStringList>{d(1, u"q1:1_answer"_qs, u"a"_qs)}
                                           << u"测验作答状态已变化，请重新读取题目。"_qs;
        QTest::newRow("no drafts") << true << QList<QStringList>{} << u"没有可保存的测验答案。"_qs;
        // An unknown slot, a field of another question and a repeated field share one message,
        // because in each case the draft no longer fits the questions as read.
        QTest::newRow("unknown slot") << true << QList<QStringList>{d(7, u"q1:1_answer"_qs, u"a"_qs)}
                                      << u"测验答案字段已变化，请重新生成答案。"_qs;
        QTest::newRow("field of another question") << true << QList<QStringList>{d(1, u"q1:2_answer"_qs, u"a"_qs)}
                                                   << u"测验答案字段已变化，请重新生成答案。"_qs;
        QTest::newRow("same field twice")
            << true << QList<QStringList>{d(1, u"q1:1_answer"_qs, u"a"_qs), d(1, u"q1:1_answer"_qs, u"b"_qs)}
            << u"测验答案字段已变化，请重新生成答案。"_qs;
        QTest::newRow("too long") << true << QList<QStringList>{d(1, u"q1:1_answer"_qs, QString(11, u'x'))}
                                  << u"测验答案超过允许长度。"_qs;
        // The long text is not an option either, so the message shows that the length is checked
        // before the options.
        QTest::newRow("501 units for a choice") << true
                                                << QList<QStringList>{d(1, u"q1:1_choice"_qs, QString(501, u'1'))}
                                                << u"测验答案超过允许长度。"_qs;
        QTest::newRow("not an option") << true << QList<QStringList>{d(1, u"q1:1_choice"_qs, u"2"_qs)}
                                       << u"测验选项已变化，请重新生成答案。"_qs;
        // Question 3 has a name for its check but no value. It is part of the snapshot in the
        // other rows too, where it goes unreported because no draft touches it.
        QTest::newRow("touched question without its check")
            << true << QList<QStringList>{d(1, u"q1:1_answer"_qs, u"a"_qs), d(3, u"q1:3_answer"_qs, u"c"_qs)}
            << u"测验题目版本信息缺失，请重新打开原生测验页面。"_qs;
    }
    // The strings of a row are turned back into drafts in the order slot, name, value.
    void draftRefusals()
    {
        QFETCH(bool, active);
        QFETCH(QList<QStringList>, drafts);
        QFETCH(QString, message);
        QuizAttemptSnapshot snapshot = snapshotWith({simpleQuestion(1, u"q1:1_:sequencecheck"_qs, u"1"_qs),
                                                     simpleQuestion(2, u"q1:2_:sequencecheck"_qs, u"4"_qs),
                                                     simpleQuestion(3, u"q1:3_:sequencecheck"_qs, QString())});
        // Only the state changes, while the flag for an existing attempt stays set, so the state
        // by itself must lead to the refusal.
        if (!active)
            snapshot.state = u"finished"_qs;
        std::vector<QuizAnswerDraft> list;
        for (const QStringList &draft : drafts)
            list.push_back({draft[0].toInt(), draft[1], draft[2]});
        try {
            validatedQuizData(snapshot, list);
            // Reached if nothing was thrown. QFAIL records the failure and returns, so the catch
            // below does not hide it.
            QFAIL("the drafts were accepted");
        } catch (const MoodleApiException &e) {
            QCOMPARE(e.message(), message);
            QVERIFY(!e.retryable());
        }
    }

    // The drafts come first, in the order given, followed by one sequence check per touched
    // question in the order of first touch. Question 2 is touched twice, before and after question
    // 1, and its check appears once and first.
    void draftDataOrder()
    {
        const QuizAttemptSnapshot snapshot = snapshotWith(
            {simpleQuestion(1, u"q1:1_:sequencecheck"_qs, u"1"_qs), simpleQuestion(2, u"q1:2_:sequencecheck"_qs, u"4"_qs)});
        const WsValue::List data = validatedQuizData(snapshot, {{2, u"q1:2_answer"_qs, u"b"_qs},
                                                                {1, u"q1:1_choice"_qs, u"1"_qs},
                                                                {2, u"q1:2_choice"_qs, u"0"_qs}});
        QCOMPARE(flattened(data), (QStringList{u"name=q1:2_answer"_qs, u"value=b"_qs, u"name=q1:1_choice"_qs,
                                               u"value=1"_qs, u"name=q1:2_choice"_qs, u"value=0"_qs,
                                               u"name=q1:2_:sequencecheck"_qs, u"value=4"_qs,
                                               u"name=q1:1_:sequencecheck"_qs, u"value=1"_qs}));

        // An empty value passes a list whose first option has none.
        QuizQuestionData listQuestion = parsedQuestionThree();
        // The first option of this list has an empty value, so an empty draft is a real choice
        // here and is not taken for a missing answer.
        const WsValue::List empty = validatedQuizData(snapshotWith({listQuestion}), {{3, u"q345:3_pick"_qs, QString()}});
        QCOMPARE(flattened(empty).first(), u"name=q345:3_pick"_qs);

        // The comparison is on exact text, so the order of keys and the escaped quotes matter. The
        // outer parentheses keep the preprocessor from splitting the braces at their commas.
        QCOMPARE((QuizAnswerDraft{2, u"q1:2_answer"_qs, u"say \"hi\""_qs}.toJson()),
                 u"{\"slot\":2,\"field_name\":\"q1:2_answer\",\"value\":\"say \\\"hi\\\"\"}"_qs);
    }
};

// Runs the tests on a QCoreApplication, so no display is needed. The include below brings in the
// code moc writes for a Q_OBJECT class defined in a .cpp file; without it the program would not
// link.
QTEST_GUILESS_MAIN(TstMoodleActivityProtocol)
#include "tst_moodle_activity_protocol.moc"
