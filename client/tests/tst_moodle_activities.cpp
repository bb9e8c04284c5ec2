/*
 * Drives the Moodle client against a fake course site and checks both the details it returns and
 * the calls it sends, with their order and fields. A test seeds m_site with modules, records or
 * scripted failures, builds a client with makeClient(), runs a coroutine to its end with
 * awaitTask(), then compares the result with the site's log of calls. Seeding and scripting have
 * to come before the client call they are meant to affect. The logs grow over a whole test, so
 * later steps compare counts or slice off earlier entries. Expected messages are compared in full,
 * so a change in the client's wording fails here.
 */
#include "core/http_transport.h"
#include "course_site/services/moodle_api_client.h"
#include "support/async_test.h"
#include "support/course_site_client_fixture.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

using namespace velmira;
using namespace velmira::test;
using namespace std::chrono_literals;
using Scripted = FakeCourseSite::Scripted;

// The data table of submissionRefusedBeforeSaving stores Scripted values in a QVariant. The macro
// specialises a Qt template, so it stands at global scope, ahead of the anonymous namespace, with
// the type's full name.
Q_DECLARE_METATYPE(velmira::test::FakeCourseSite::Scripted)

namespace {

// Some expected URLs and counts below spell this value out as tok-1, so a new value has to be
// changed there as well.
const QString kToken = QStringLiteral("tok-1");

// Builds the timeline event handed to the client. The id is fixed at 77, which comes back as the
// quiz snapshot's itemId, and the name derives from the instance: 41 gives "Item 41", the title
// expected when the site supplies no better one. Tests pass 0 for an instance or course the event
// does not know.
TimelineItem itemOf(const QString &moduleName, qint64 instanceId, qint64 courseId, const QString &url = {})
{
    TimelineItem item;
    item.id = 77;
    item.name = QStringLiteral("Item %1").arg(instanceId);
    item.moduleName = moduleName;
    item.activityType = moduleName;
    item.instanceId = instanceId;
    item.courseId = courseId;
    item.url = url;
    return item;
}

// Malformed text, or text whose root is an array, gives an empty object without any error, so a
// typing slip in a fixture shows up only as a failed comparison later on.
QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(text).object();
}

// Needed beside json() because object() on a document that holds an array returns an empty object,
// and the reverse is true here.
QJsonArray jsonArray(const char *text)
{
    return QJsonDocument::fromJson(text).array();
}

// Runs the task to its end and returns the message of a MoodleApiException, or an empty string
// when the task succeeds. Comparing with a non-empty text therefore also proves that the call
// failed. The task's value is dropped, and exceptions of other types are not handled here. The
// task is moved on because a QCoro task cannot be copied.
template <typename T>
QString failureOf(QCoro::Task<T> task)
{
    try {
        awaitTask(std::move(task));
    } catch (const MoodleApiException &e) {
        return e.message();
    }
    return QString();
}

// Every %1 takes the slot, so slot 2 yields the field q50:2_answer and a q50:2_:sequencecheck
// whose value is 2. The extra markup goes in with the second arg(), after the slot, so a percent
// sign inside it is not taken for a placeholder.
QString questionHtml(int slot, const QString &extra = {})
{
    return QStringLiteral("<div class=\"que\"><span class=\"qno\">%1</span><div class=\"qtext\">Q%1</div>"
                          "<input type=\"hidden\" name=\"q50:%1_:sequencecheck\" value=\"%1\">"
                          "<input type=\"text\" name=\"q50:%1_answer\" value=\"\">%2</div>")
        .arg(slot)
        .arg(extra);
}

// The slot is given twice, as a JSON number and within the markup, and both come from the same
// argument so they cannot disagree.
QJsonObject question(int slot, const QString &extra = {})
{
    return QJsonObject{{u"slot"_qs, slot}, {u"type"_qs, u"shortanswer"_qs}, {u"html"_qs, questionHtml(slot, extra)}};
}

// Site answers whose links moc would misread inside the test class.
const char *kAssignmentSeven = R"({"id":7,"name":"Essay","intro":"<p>See @@PLUGINFILE@@/brief.pdf</p>",)"
R"("introattachments":[{"filename":"brief.pdf","fileurl":"https://quorel.zuvi.test/webservice/pluginfile.php/1/mod_assign/intro/brief.pdf"}],)"
R"("configs":[{"plugin":"file","name":"enabled","value":"1"},{"plugin":"file","name":"maxsubmissionsizebytes","value":1048576}]})";
// Holds no assignment id, so the same answer can be seeded for assignment 9 in
// plantedLinksGetNoToken as well as for 7.
const char *kSubmissionStatusSeven = R"({"lastattempt":{"canedit":true,"gradingstatus":"notgraded",)"
R"("submission":{"status":"new","plugins":[{"type":"file","fileareas":[{"files":[)"
R"({"filename":"mine.pdf","fileurl":"https://quorel.zuvi.test/webservice/pluginfile.php/1/assignsubmission_file/mine.pdf"}]}]}]}}})";

// A description written to send the token elsewhere: a site address inside
// a link to another host, and an attached file whose address names another
// host behind four slashes; beside them one link of the site's own.
const char *kAssignmentPlanted =
    "{\"id\":9,\"name\":\"Planted\",\"intro\":"
    "\"<a href=\\\"https:\\\\\\\\evil.test\\\\x?https://quorel.zuvi.test/pluginfile.php/1/a.pdf\\\">a</a>"
    "<a href=\\\"https://quorel.zuvi.test/pluginfile.php/1/own.pdf\\\">own</a>\","
    "\"introattachments\":[{\"filename\":\"b.pdf\",\"fileurl\":\"////evil.test/x/pluginfile.php/1/b.pdf\"}]}";

} // namespace

// QObject has to stay the first base, as moc requires. A slot ending in _data fills the rows for
// the slot of the same name, which then runs once per row with init() and cleanup() around each
// run.
class TstMoodleActivities : public QObject, private CourseSiteClientFixture {
    Q_OBJECT

    QStringList functions() const
    {
        // Keeps the order and the repeats of the calls, so comparing the list pins the sequence as
        // well as the set. File uploads are not part of it; they are read through
        // m_site->uploads().
        QStringList out;
        for (const auto &call : m_site->restCalls())
            out << call.function();
        return out;
    }

private Q_SLOTS:
    // Registers the account that owns kToken before any test body runs, so seeding in the tests
    // can concentrate on courses and activities.
    void init()
    {
        startCourseSite();
        m_site->addUser(u"2023001"_qs, {u"pw"_qs, kToken, u"李雷"_qs, 42});
    }
    // Doing the leak check here applies it to every test and data row, not only to those about
    // links. It reads m_site, so it precedes the stop.
    void cleanup()
    {
        // Every flow here keeps the token on the course site.
        QVERIFY(m_site->tokenLeaks(kToken).isEmpty());
        stopCourseSite();
    }

    // Traces the lookup chain. The link gives course module 812, which is a quiz and is rejected;
    // the instance 41 is then tried as a course module id and finds nothing; the lookup by module
    // name and instance finally succeeds. The event's course is 0 and no forum list is requested,
    // so the forum keeps the event's own name.
    void forumResolvesInOrderAndFallsBack()
    {
        // The link's course module is a quiz, the instance is no course
        // module: only the lookup by instance finds the forum.
        m_site->addCourseModule({812, u"quiz"_qs, 3, 5});
        // The values are the course module id, the module name, the instance id and the course id.
        // Giving 900 and 41 different values keeps the two kinds of id from being confused
        // unnoticed.
        m_site->addCourseModule({900, u"forum"_qs, 41, 5});
        m_site->setForumAccess(41, json(R"({"canstartdiscussion":true})"));
        auto client = makeClient();
        const TimelineDetailData detail = awaitTask(client->fetchTimelineDetail(
            itemOf(u"forum"_qs, 41, 0, u"https://quorel.zuvi.test/mod/forum/view.php?id=812"_qs), kToken));
        QCOMPARE(functions(), (QStringList{u"core_course_get_course_module"_qs, u"core_course_get_course_module"_qs,
                                           u"core_course_get_course_module_by_instance"_qs,
                                           u"mod_forum_get_forum_access_information"_qs,
                                           u"mod_forum_get_forum_discussions_paginated"_qs}));
        const auto calls = m_site->restCalls();
        QCOMPARE(calls[0].field(u"cmid"_qs), u"812"_qs);
        QCOMPARE(calls[1].field(u"cmid"_qs), u"41"_qs);
        QCOMPARE(calls[2].field(u"module"_qs), u"forum"_qs);
        QCOMPARE(calls[2].field(u"instance"_qs), u"41"_qs);
        // The first three fields accompany each call, so mid(3) leaves the function's own
        // parameters, here in the order they must be sent.
        QCOMPARE(calls[4].names().mid(3), (QStringList{u"forumid"_qs, u"sortby"_qs, u"sortdirection"_qs, u"page"_qs,
                                                       u"perpage"_qs}));
        QCOMPARE(detail.type, TimelineDetailType::forum);
        QCOMPARE(detail.forumId, 41);
        QCOMPARE(detail.forumName, u"Item 41"_qs);
        QVERIFY(detail.canStartDiscussion);
        // No discussions were seeded, so the notice comes from an empty list, not from a failed
        // call.
        QCOMPARE(detail.notices, QStringList{u"当前没有可见讨论，或课程暂未发布讨论帖。"_qs});
    }

    // Each row breaks at most one of the three forum calls; the empty name in the first row leaves
    // all of them working.
    void forumCallsFailOneAtATime_data()
    {
        QTest::addColumn<QString>("failing");
        QTest::newRow("none") << QString();
        QTest::newRow("forum list") << u"mod_forum_get_forums_by_courses"_qs;
        QTest::newRow("access") << u"mod_forum_get_forum_access_information"_qs;
        QTest::newRow("discussions") << u"mod_forum_get_forum_discussions_paginated"_qs;
    }
    // The three calls must not depend on one another: each is still sent when another answers 503,
    // and a failure costs only the part that call supplies.
    void forumCallsFailOneAtATime()
    {
        QFETCH(QString, failing);
        m_site->addCourseModule({900, u"forum"_qs, 41, 5});
        // Forum 40 is listed first, so the client has to match by id and cannot take the first
        // entry.
        m_site->addForum(5, json(R"({"id":40,"name":"Other"})"));
        // The id arrives as a string, the name with blanks around it and the intro as HTML. They
        // must come out as forum 41, "News" and "Read me", with the non-breaking space turned into
        // a plain one.
        m_site->addForum(5, json(R"({"id":"41","name":" News ","intro":"<p>Read&nbsp;me</p>"})"));
        // The permission is the number 1 here and a JSON true in the test above; both have to read
        // as allowed.
        m_site->setForumAccess(41, json(R"({"canstartdiscussion":1})"));
        QJsonArray discussions;
        // Twelve discussions go in and ten are expected back, so two exceed the limit. The first
        // has id 101, which shows that the start of the list is kept.
        for (int i = 1; i <= 12; ++i)
            discussions.append(QJsonObject{{u"discussion"_qs, 100 + i}, {u"subject"_qs, u"D%1"_qs.arg(i)}});
        m_site->setForumDiscussions(41, discussions);
        if (!failing.isEmpty())
            m_site->scriptFunction(failing, {Scripted::httpStatus(503)});

        auto client = makeClient();
        const TimelineDetailData detail = awaitTask(
            client->fetchTimelineDetail(itemOf(u"forum"_qs, 41, 5, u"/mod/forum/view.php?id=900"_qs), kToken));
        // mid(1) skips the course module lookup that turns the link's id 900 into the forum.
        QCOMPARE(functions().mid(1), (QStringList{u"mod_forum_get_forums_by_courses"_qs,
                                                  u"mod_forum_get_forum_access_information"_qs,
                                                  u"mod_forum_get_forum_discussions_paginated"_qs}));
        const bool listFails = failing == u"mod_forum_get_forums_by_courses";
        QCOMPARE(detail.forumName, listFails ? u"Item 41"_qs : u"News"_qs);
        QCOMPARE(detail.forumIntro, listFails ? QString() : u"Read me"_qs);
        QCOMPARE(detail.canStartDiscussion, failing != u"mod_forum_get_forum_access_information");
        const bool discussionsFail = failing == u"mod_forum_get_forum_discussions_paginated";
        QCOMPARE(detail.discussions.size(), discussionsFail ? std::size_t(0) : std::size_t(10));
        // Only the loss of the discussions is reported to the user; a failed forum list or access
        // call falls back without a notice.
        QCOMPARE(detail.notices.isEmpty(), !discussionsFail);
        if (!discussionsFail)
            QCOMPARE(detail.discussions[0].id, 101);
    }

    // The expected notices differ by module because an assignment or a forum needs a resolved
    // instance, while a mediasite event can still show its basic data.
    void unresolvedActivities_data()
    {
        QTest::addColumn<QString>("moduleName");
        QTest::addColumn<QStringList>("notices");
        QTest::newRow("assignment") << u"assign"_qs << QStringList{u"未能识别作业实例 ID，暂无法获取提交状态。"_qs};
        QTest::newRow("forum") << u"forum"_qs << QStringList{u"未能识别论坛实例 ID，已切换为基础展示。"_qs};
        QTest::newRow("mediasite") << u"mediasite"_qs
                                   << QStringList{u"已支持识别 Mediasite 活动并展示基础信息。"_qs,
                                                  u"后续将补齐播放/上传等原生交互能力。"_qs};
    }
    // A lookup that cannot finish must degrade to a basic display and not throw.
    void unresolvedActivities()
    {
        // The site cannot be reached: every lookup times out.
        QFETCH(QString, moduleName);
        m_web->stallConnections(u"quorel.zuvi.test"_qs);
        // The short limit keeps the test brief, since each lookup has to run into its timeout.
        auto client = makeClient(150ms);
        const QString url = u"https://quorel.zuvi.test/mod/%1/view.php?id=9"_qs.arg(moduleName);
        const TimelineDetailData detail = awaitTask(client->fetchTimelineDetail(itemOf(moduleName, 41, 5, url), kToken));
        QVERIFY(m_site->restCalls().isEmpty());
        QTEST(detail.notices, "notices");
        // The event itself carried 41, so 0 shows that an instance the site never confirmed is not
        // passed on as a resolved one.
        QCOMPARE(detail.instanceId, 0);
        if (moduleName == u"mediasite") {
            QCOMPARE(detail.type, TimelineDetailType::mediasite);
            QCOMPARE(detail.title, u"Item 41"_qs);
            QCOMPARE(detail.mediaSiteUrl, url);
        }
    }

    // The token may be added only to links that truly lead to the course site. A site address
    // appearing somewhere inside a link to another host is not enough.
    void plantedLinksGetNoToken()
    {
        m_site->addCourseModule({301, u"assign"_qs, 9, 5});
        m_site->addAssignment(5, json(kAssignmentPlanted));
        m_site->setSubmissionStatus(9, json(kSubmissionStatusSeven));
        auto client = makeClient();
        const TimelineDetailData detail =
            awaitTask(client->fetchTimelineDetail(itemOf(u"assign"_qs, 0, 5, u"/mod/assign/view.php?id=301"_qs), kToken));
        // The attachment's address comes back exactly as the site sent it, with no token appended.
        QCOMPARE(detail.introFiles[0].url, u"////evil.test/x/pluginfile.php/1/b.pdf"_qs);
        // Finding the closing quote directly after a.pdf shows that nothing was appended to the
        // link to the other host.
        QVERIFY2(detail.introHtml.contains(u"a.pdf\">a</a>"_qs), qPrintable(detail.introHtml));
        QVERIFY2(detail.introHtml.contains(u"own.pdf?token=tok-1\">own</a>"_qs), qPrintable(detail.introHtml));
        // Together with the check above, a count of one means that the site's own link is the sole
        // place where the token occurs.
        QCOMPARE(detail.introHtml.count(u"tok-1"_qs), 1);
    }

    // Quiz events count as generic in the timeline detail; attempts are read through
    // fetchQuizAttempt instead. The check uses m_web, so it rules out any request there, not just
    // REST calls.
    void genericItemSendsNothing()
    {
        auto client = makeClient();
        const TimelineDetailData detail = awaitTask(client->fetchTimelineDetail(itemOf(u"quiz"_qs, 3, 5), kToken));
        QCOMPARE(detail.type, TimelineDetailType::generic);
        QCOMPARE(detail.notices, QStringList{u"该事件类型暂未完全原生化，后续会继续搬运。"_qs});
        QVERIFY(m_web->requests().isEmpty());
    }

    // The event has no instance, so 7 comes from course module 300. The list for course 5 holds
    // only assignment 8, which makes the client ask a second time without the filter, and that
    // answer contains 7.
    void assignmentFoundOnlyWithoutCourseFilter()
    {
        m_site->addCourseModule({300, u"assign"_qs, 7, 5});
        m_site->addAssignment(5, json(R"({"id":8,"name":"Other"})"));
        // The last argument keeps this assignment out of the list filtered by course, so only the
        // unfiltered request can find it.
        m_site->addAssignment(5, json(kAssignmentSeven),
                              false);
        m_site->setSubmissionStatus(7, json(kSubmissionStatusSeven));
        auto client = makeClient();
        const TimelineDetailData detail =
            awaitTask(client->fetchTimelineDetail(itemOf(u"assign"_qs, 0, 5, u"/mod/assign/view.php?id=300"_qs), kToken));
        QCOMPARE(functions(), (QStringList{u"core_course_get_course_module"_qs, u"mod_assign_get_assignments"_qs,
                                           u"mod_assign_get_assignments"_qs, u"mod_assign_get_submission_status"_qs}));
        const auto lists = m_site->restCallsOf(u"mod_assign_get_assignments"_qs);
        QCOMPARE(lists[0].field(u"courseids[0]"_qs), u"5"_qs);
        // Three names are just the fields common to each call, so no courseids entry was sent the
        // second time.
        QCOMPARE(lists[1].names().size(), 3);
        QCOMPARE(detail.instanceId, 7);
        QCOMPARE(detail.title, u"Essay"_qs);
        const QString introUrl = u"https://quorel.zuvi.test/webservice/pluginfile.php/1/mod_assign/intro/brief.pdf?token=tok-1"_qs;
        QCOMPARE(detail.introFiles[0].url, introUrl);
        // The @@PLUGINFILE@@ placeholder in the intro has to become the attachment's full address,
        // token included, or the link would lead nowhere.
        QCOMPARE(detail.introHtml, u"<p>See %1</p>"_qs.arg(introUrl));
        // Unlike the intro files, the user's submitted files keep their address without a token.
        QCOMPARE(detail.submissionFiles[0].url,
                 u"https://quorel.zuvi.test/webservice/pluginfile.php/1/assignsubmission_file/mine.pdf"_qs);
        QVERIFY(detail.fileSubmissionEnabled);
        // The configs mention only the file plugin, and an absent plugin counts as disabled.
        QVERIFY(!detail.onlineTextEnabled);
        // The size is a JSON number in the fixture while the enabled flag is the string "1"; the
        // client has to read both forms.
        QCOMPARE(detail.maxSubmissionSizeBytes, 1048576);
        QVERIFY(detail.canEdit);
        QVERIFY(detail.notices.isEmpty());

        // Without a course the list is asked once, unfiltered.
        m_site->restCalls();
        // The log still holds the two list calls made above, so the count taken here marks where
        // the next request's entries begin.
        const int before = m_site->restCallsOf(u"mod_assign_get_assignments"_qs).size();
        awaitTask(client->fetchTimelineDetail(itemOf(u"assign"_qs, 0, 0, u"/mod/assign/view.php?id=300"_qs), kToken));
        const auto unfiltered = m_site->restCallsOf(u"mod_assign_get_assignments"_qs).mid(before);
        QCOMPARE(unfiltered.size(), 1);
        QCOMPARE(unfiltered[0].names().size(), 3);
    }

    // The assignment is listed, but its submission status is missing. The client then drops what
    // it had already found: the instance returns to 0 and the title is empty, leaving only the
    // type and one notice.
    void assignmentRecordMissingDegrades()
    {
        m_site->addCourseModule({300, u"assign"_qs, 7, 5});
        m_site->addAssignment(5, json(R"({"id":7,"name":"Essay"})"));
        // No submission status: the site reports the missing assign record.
        auto client = makeClient();
        const TimelineDetailData detail =
            awaitTask(client->fetchTimelineDetail(itemOf(u"assign"_qs, 0, 5, u"/mod/assign/view.php?id=300"_qs), kToken));
        QCOMPARE(detail.type, TimelineDetailType::assignment);
        QCOMPARE(detail.instanceId, 0);
        QVERIFY(detail.title.isEmpty());
        QCOMPARE(detail.notices, QStringList{u"该 Timeline 事件的作业记录在服务端不可用，已切换为安全降级展示。"_qs});

        // Any other failure reaches the caller.
        m_site->scriptFunction(u"mod_assign_get_assignments"_qs, {Scripted::httpStatus(404)});
        QCOMPARE(failureOf(client->fetchTimelineDetail(itemOf(u"assign"_qs, 0, 5, u"/mod/assign/view.php?id=300"_qs),
                                                       kToken)),
                 u"接口 mod_assign_get_assignments 调用失败（HTTP 404）。"_qs);
    }

    // The posts are seeded newest first, 200 before 100, and must come back oldest first. One has
    // its time under created and the other under timecreated, so both keys have to be read or the
    // order would be wrong.
    void discussionPosts()
    {
        m_site->setDiscussionPosts(41, jsonArray(R"([{"subject":"Re","message":"<p>b</p>","created":200,"userfullname":"B"},)"
R"({"subject":"Start","message":"<p>a</p>","timecreated":100}])"));
        auto client = makeClient();
        const auto posts = awaitTask(client->fetchForumDiscussionPosts(41, kToken));
        QCOMPARE(posts.size(), std::size_t(2));
        QCOMPARE(posts[0].subject, u"Start"_qs);
        // This post has no userfullname, so the placeholder for an unknown user takes its place.
        QCOMPARE(posts[0].author, u"未知用户"_qs);
        QCOMPARE(posts[1].message, u"b"_qs);
        QCOMPARE(m_site->restCalls().last().field(u"discussionid"_qs), u"41"_qs);
        QVERIFY(awaitTask(client->fetchForumDiscussionPosts(0, kToken)).empty());
        // The count is still one after asking for discussion 0, so an id of zero returns an empty
        // list without a call.
        QCOMPARE(m_site->restCalls().size(), 1);
        // Nothing was seeded for discussion 5, and the site's own error text reaches the caller
        // unchanged.
        QCOMPARE(failureOf(client->fetchForumDiscussionPosts(5, kToken)),
                 u"Can't find data record in database table forum_discussions."_qs);
    }

    // Text made only of white space is refused before any request leaves. Otherwise the outer
    // blanks are trimmed, the inner text is kept and a single save call carries it.
    void onlineText()
    {
        auto client = makeClient();
        QCOMPARE(failureOf(client->submitAssignmentOnlineText(7, u" \n "_qs, kToken)), u"提交内容不能为空。"_qs);
        QVERIFY(m_web->requests().isEmpty());
        awaitTask(client->submitAssignmentOnlineText(7, u"  我的答案 "_qs, kToken));
        const auto save = m_site->restCallsOf(u"mod_assign_save_submission"_qs);
        QCOMPARE(save.size(), 1);
        QCOMPARE(save[0].names().mid(3),
                 (QStringList{u"assignmentid"_qs, u"plugindata[onlinetext_editor][text]"_qs,
                              u"plugindata[onlinetext_editor][format]"_qs, u"plugindata[onlinetext_editor][itemid]"_qs}));
        QCOMPARE(save[0].field(u"plugindata[onlinetext_editor][text]"_qs), u"我的答案"_qs);
        QCOMPARE(save[0].field(u"plugindata[onlinetext_editor][format]"_qs), u"1"_qs);
    }

    // Both rows expect the same uploads; they differ only in whether the site handles the body as
    // a stream, so the client's behaviour must not depend on that.
    void filesGoIntoOneDraftAreaThenOneSave_data()
    {
        QTest::addColumn<bool>("streamed");
        QTest::newRow("read whole") << false;
        QTest::newRow("read as it arrives") << true;
    }
    void filesGoIntoOneDraftAreaThenOneSave()
    {
        QFETCH(bool, streamed);
        if (streamed)
            m_site->streamUploads();
        QTemporaryDir dir;
        const QString path = dir.filePath(u"report.pdf"_qs);
        // The zero byte at index 7 would cut the content short if it were ever handled as a C
        // string; the size and hash below would then differ.
        QByteArray content(300 * 1024, 'r');
        content[7] = '\0';
        {
            // The inner scope closes the file, which flushes it to disk before the client opens it
            // by path.
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(content);
        }
        const QString trickyName = u"报告 \"终\"\r\n.pdf"_qs;
        auto client = makeClient();
        // Covers the three kinds of entry. With a path, the file on disk wins over the bytes given
        // beside it; a blank path with no bytes is skipped; with no path, the bytes are sent.
        // Three entries therefore make two uploads.
        awaitTask(client->submitAssignmentFiles(
            7,
            {{trickyName, path, QByteArray("ignored")},
             {u"empty"_qs, u"  "_qs, QByteArray()},
             {u"notes.txt"_qs, std::nullopt, QByteArray("hello")}},
            kToken));

        QCOMPARE(functions(), (QStringList{u"core_files_get_unused_draft_itemid"_qs, u"mod_assign_save_submission"_qs}));
        const auto uploads = m_site->uploads();
        QCOMPARE(uploads.size(), 2);
        for (const auto &upload : uploads) {
            QCOMPARE(upload.token, kToken);
            // Both files share the one draft id the site handed out, and the save at the end
            // passes that same 101. A draft area per file would lose all but one of them.
            QCOMPARE(upload.itemId, u"101"_qs);
            QCOMPARE(upload.filePath, u"/"_qs);
            QCOMPARE(upload.fields, (QList<QPair<QString, QString>>{{u"license"_qs, u"unknown"_qs}}));
            QCOMPARE(upload.fileParts, 1);
            QCOMPARE(upload.fileField, u"file_1"_qs);
            QCOMPARE(upload.fileContentType, QByteArray("application/octet-stream"));
        }
        // The name's quote and line break cannot end the part's header.
        QCOMPARE(uploads[0].rawFileName, (u"报告 %22终%22%0D%0A.pdf"_qs).toUtf8());
        QCOMPARE(uploads[0].size, content.size());
        QCOMPARE(uploads[0].sha256Hex, QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
        QCOMPARE(uploads[1].rawFileName, QByteArray("notes.txt"));
        QCOMPARE(uploads[1].size, 5);
        // A request body left empty confirms that the site really consumed the upload as a stream,
        // so the row tests what its name says.
        if (streamed) {
            for (const auto &request : m_web->requestsTo(kSite + u"/webservice/upload.php"_qs))
                QVERIFY(request.body.isEmpty());
        }
        const auto save = m_site->restCallsOf(u"mod_assign_save_submission"_qs);
        QCOMPARE(save[0].field(u"assignmentid"_qs), u"7"_qs);
        QCOMPARE(save[0].field(u"plugindata[files_filemanager]"_qs), u"101"_qs);
    }

    // Pairs an answer to the first upload with the message the user must see. If the site sends
    // its own error text, that text is used; otherwise the client words the failure itself.
    void submissionRefusedBeforeSaving_data()
    {
        QTest::addColumn<Scripted>("answer");
        QTest::addColumn<QString>("message");
        QTest::newRow("413") << Scripted::httpStatus(413, "<html>too large</html>") << u"文件上传失败（HTTP 413）。"_qs;
        QTest::newRow("empty list") << Scripted::json(QJsonArray()) << u"文件上传返回格式异常。"_qs;
        QTest::newRow("error document")
            << Scripted::json(QJsonObject{{u"exception"_qs, u"file_exception"_qs}, {u"error"_qs, u"配额已满"_qs}})
            << u"配额已满"_qs;
        // 2 << 20 is 2097152, so two MiB of blanks precede the array. Leading blanks are legal in
        // JSON, so only the length of the answer makes it fail.
        QTest::newRow("answer past the cap") << Scripted::raw(QByteArray(2 << 20, ' ') + "[1]")
                                             << u"服务端返回了不可解析的 JSON。"_qs;
    }
    // Two files are offered but only the first upload is answered with a failure. One logged
    // upload and no save prove that the client stops at once and does not submit a partial set.
    void submissionRefusedBeforeSaving()
    {
        QFETCH(Scripted, answer);
        m_site->scriptUploads({answer});
        auto client = makeClient();
        QTEST(failureOf(client->submitAssignmentFiles(7, {{u"a.txt"_qs, std::nullopt, QByteArray("a")},
                                                          {u"b.txt"_qs, std::nullopt, QByteArray("b")}},
                                                      kToken)),
              "message");
        QCOMPARE(m_site->uploads().size(), 1);
        QVERIFY(m_site->restCallsOf(u"mod_assign_save_submission"_qs).isEmpty());
    }

    // Goes through the refusals by stage: nothing usable to send, a file that cannot be read, and
    // no valid draft area.
    void submissionInputRefusals()
    {
        auto client = makeClient();
        QCOMPARE(failureOf(client->submitAssignmentFiles(7, {{u"x"_qs, u" "_qs, QByteArray()}}, kToken)),
                 u"请至少选择一个有效文件再提交。"_qs);
        QVERIFY(m_web->requests().isEmpty());
        // Only uploads and saves are ruled out afterwards; unlike the case above, this check
        // leaves room for a draft id having been requested.
        QCOMPARE(failureOf(client->submitAssignmentFiles(7, {{u"gone.pdf"_qs, u"/nonexistent/gone.pdf"_qs, {}}}, kToken)),
                 u"文件 gone.pdf 无法读取。"_qs);
        QVERIFY(m_site->uploads().isEmpty());
        QVERIFY(m_site->restCallsOf(u"mod_assign_save_submission"_qs).isEmpty());
        // An answer of 0 is well-formed but is no valid draft id, so it must be refused as if no
        // area had been created.
        m_site->scriptFunction(u"core_files_get_unused_draft_itemid"_qs, {Scripted::json(QJsonObject{{u"itemid"_qs, 0}})});
        QCOMPARE(failureOf(client->submitAssignmentFiles(7, {{u"a"_qs, std::nullopt, QByteArray("a")}}, kToken)),
                 u"未能创建文件草稿空间，请稍后重试。"_qs);
    }

    // The limit has to apply both while bytes are still being sent and while waiting for the
    // answer once they are all out.
    void stalledUploadEndsAfterTheLimit_data()
    {
        QTest::addColumn<bool>("midBody");
        QTest::newRow("part-way through the body") << true;
        QTest::newRow("after the whole body") << false;
    }
    // An upload without progress has to end with a timeout of kind Stall, long before the overall
    // limit of 20 seconds, and must not be followed by a save.
    void stalledUploadEndsAfterTheLimit()
    {
        QFETCH(bool, midBody);
        if (midBody)
            m_site->stallClientBytesAfter(256 * 1024);
        else
            m_site->scriptUploads({Scripted::silence()});
        auto client = makeClient(20s, 400ms);
        // With midBody the content is 8 MiB against the 256 KiB the site reads before it stalls,
        // leaving far more than socket buffers can be expected to absorb. The other row uses 64
        // KiB, which gets through whole.
        const QByteArray content(midBody ? 8 * 1024 * 1024 : 64 * 1024, 'x');
        QElapsedTimer timer;
        timer.start();
        try {
            awaitTask(client->submitAssignmentFiles(7, {{u"big.bin"_qs, std::nullopt, content}}, kToken));
            QFAIL("the stalled upload succeeded");
        } catch (const HttpTransportException &e) {
            QCOMPARE(e.kind(), HttpTransportException::Kind::Timeout);
            QCOMPARE(e.deadline(), std::optional(HttpDeadline::Stall));
        }
        // The lower bound shows that the client waited out the 400 ms and did not fail early for
        // some other reason.
        QVERIFY(timer.elapsed() >= 400);
        // An upload is logged only once its body has arrived complete, hence none when the stall
        // comes part-way and one when only the answer is missing.
        QCOMPARE(m_site->uploads().size(), midBody ? 0 : 1);
        QVERIFY(m_site->restCallsOf(u"mod_assign_save_submission"_qs).isEmpty());
    }

    // Choosing the attempt and merging its pages are checked together. Attempts 7 and 9 are in
    // progress and the higher id wins; 10 is higher still but overdue, and 8 is finished.
    void quizAttemptReadAcrossPages()
    {
        FakeCourseSite::Quiz quiz;
        quiz.attempts = {json(R"({"id":7,"state":"inprogress"})"), json(R"({"id":9,"state":"inprogress"})"),
                         json(R"({"id":8,"state":"finished"})"), json(R"({"id":10,"state":"overdue"})")};
        // Slot 3 occurs on both pages, and only the second copy has a state. The result must hold
        // slots 1, 2 and 3 in order, with slot 3 as first seen, so its state stays empty. The
        // entry with slot 0 is dropped.
        quiz.pages = {QJsonArray{question(3), question(1)},
                      QJsonArray{question(3, u"<span class=\"state\">later</span>"_qs), question(2),
                                 QJsonObject{{u"slot"_qs, 0}, {u"html"_qs, u"<p>x</p>"_qs}}}};
        m_site->setQuiz(60, quiz);
        auto client = makeClient();
        const QuizAttemptSnapshot snapshot = awaitTask(client->fetchQuizAttempt(itemOf(u"quiz"_qs, 60, 5), kToken));
        QCOMPARE(snapshot.attemptId, 9);
        QCOMPARE(snapshot.itemId, u"77"_qs);
        QVERIFY(snapshot.hasActiveAttempt() && snapshot.hasAttempt && !snapshot.canStart);
        QVERIFY(snapshot.hasEditableQuestions);
        QVERIFY(!snapshot.truncated);
        QCOMPARE(snapshot.questions.size(), std::size_t(3));
        for (int i = 0; i < 3; ++i)
            QCOMPARE(snapshot.questions[i].slot, i + 1);
        QVERIFY(snapshot.questions[2].state.isEmpty());
        const auto pages = m_site->restCallsOf(u"mod_quiz_get_attempt_data"_qs);
        QCOMPARE(pages.size(), 2);
        QCOMPARE(pages[1].field(u"attemptid"_qs), u"9"_qs);
        QCOMPARE(pages[1].field(u"page"_qs), u"1"_qs);
        const auto attempts = m_site->restCallsOf(u"mod_quiz_get_user_attempts"_qs);
        QCOMPARE(attempts[0].field(u"status"_qs), u"unfinished"_qs);
        QCOMPARE(attempts[0].field(u"includepreviews"_qs), u"0"_qs);
    }

    // The site always announces another page here, so the client's own limit of 20 requests has to
    // end the loop and mark the snapshot truncated. The repeated question is still kept once.
    void quizPageCap()
    {
        FakeCourseSite::Quiz quiz;
        quiz.attempts = {json(R"({"id":9,"state":"inprogress"})")};
        quiz.pages = {QJsonArray{question(1)}};
        quiz.endlessPages = true;
        m_site->setQuiz(60, quiz);
        auto client = makeClient();
        const QuizAttemptSnapshot snapshot = awaitTask(client->fetchQuizAttempt(itemOf(u"quiz"_qs, 60, 5), kToken));
        QVERIFY(snapshot.truncated);
        QCOMPARE(m_site->restCallsOf(u"mod_quiz_get_attempt_data"_qs).size(), 20);
        QCOMPARE(snapshot.questions.size(), std::size_t(1));
    }

    // Follows a quiz through its whole life on one client. The snapshot from startQuizAttempt
    // feeds both the save and the finish, so those steps cannot be reordered.
    void quizWithoutAttemptThenStartSaveAndFinish()
    {
        FakeCourseSite::Quiz quiz;
        quiz.pages = {QJsonArray{question(1), question(2)}};
        quiz.messages = jsonArray(R"([{"message":"Opens soon"},{"message":" "}])");
        m_site->setQuiz(60, quiz);
        auto client = makeClient();
        const TimelineItem item = itemOf(u"quiz"_qs, 60, 5);
        const QuizAttemptSnapshot none = awaitTask(client->fetchQuizAttempt(item, kToken));
        QCOMPARE(none.state, u"not_started"_qs);
        QVERIFY(none.canStart && !none.hasAttempt && !none.hasActiveAttempt());
        // The second message is blank and must vanish without leaving a separator behind.
        QCOMPARE(none.messages, u"Opens soon"_qs);
        QVERIFY(none.questions.empty());

        const QuizAttemptSnapshot started = awaitTask(client->startQuizAttempt(item, kToken));
        QCOMPARE(m_site->restCallsOf(u"mod_quiz_start_attempt"_qs)[0].field(u"forcenew"_qs), u"0"_qs);
        QVERIFY(started.hasActiveAttempt());
        QCOMPARE(started.attemptId, 500);

        // Slot 2 is placed before slot 1 on purpose, so the order of the sent fields can be told
        // apart from the order of the questions.
        const std::vector<QuizAnswerDraft> drafts{{2, u"q50:2_answer"_qs, u"B"_qs}, {1, u"q50:1_answer"_qs, u"A"_qs}};
        awaitTask(client->saveQuizAttempt(drafts, started, kToken));
        const auto save = m_site->restCallsOf(u"mod_quiz_save_attempt"_qs);
        QCOMPARE(save.size(), 1);
        QCOMPARE(save[0].names().mid(3),
                 (QStringList{u"attemptid"_qs, u"data[0][name]"_qs, u"data[0][value]"_qs, u"data[1][name]"_qs,
                              u"data[1][value]"_qs, u"data[2][name]"_qs, u"data[2][value]"_qs, u"data[3][name]"_qs,
                              u"data[3][value]"_qs}));
        // Two drafts become four pairs: answers first, then the sequencecheck fields taken from
        // the snapshot's markup. data[1] is slot 1's answer, data[2] names slot 2's check, and
        // data[3] carries 1, the check value questionHtml() gives slot 1.
        QCOMPARE(save[0].field(u"data[1][name]"_qs), u"q50:1_answer"_qs);
        QCOMPARE(save[0].field(u"data[2][name]"_qs), u"q50:2_:sequencecheck"_qs);
        QCOMPARE(save[0].field(u"data[3][value]"_qs), u"1"_qs);

        awaitTask(client->finishQuizAttempt(drafts, started, kToken));
        const auto finish = m_site->restCallsOf(u"mod_quiz_process_attempt"_qs);
        QCOMPARE(finish[0].field(u"finishattempt"_qs), u"1"_qs);
        QCOMPARE(finish[0].field(u"timeup"_qs), u"0"_qs);
        QCOMPARE(m_site->quiz(60).attempts.last().value(u"state"_qs).toString(), u"finished"_qs);
        // Sent again, the site refuses it with its own message.
        QCOMPARE(failureOf(client->finishQuizAttempt(drafts, started, kToken)),
                 u"This quiz attempt has already been finished."_qs);

        // A refused draft sends nothing.
        const int sent = m_site->restCalls().size();
        // Slot 1 has no field q50:9_answer, so the draft no longer fits the snapshot and is
        // refused before the site is contacted.
        QCOMPARE(failureOf(client->saveQuizAttempt({{1, u"q50:9_answer"_qs, u"x"_qs}}, started, kToken)),
                 u"测验答案字段已变化，请重新生成答案。"_qs);
        QCOMPARE(failureOf(client->fetchQuizAttempt(itemOf(u"quiz"_qs, 0, 5), kToken)),
                 u"该测验缺少有效的 Quiz 实例标识。"_qs);
        QCOMPARE(failureOf(client->startQuizAttempt(itemOf(u"quiz"_qs, 0, 5), kToken)),
                 u"该测验缺少有效的 Quiz 实例标识。"_qs);
        // Covers all three refusals above: the two with instance 0 must not reach the site either.
        QCOMPARE(m_site->restCalls().size(), sent);
    }

    // An attempt whose id is not a number must raise an error, not pass for a quiz without an
    // attempt.
    void quizAttemptWithoutUsableId()
    {
        FakeCourseSite::Quiz quiz;
        quiz.attempts = {json(R"({"id":"x","state":"inprogress"})")};
        m_site->setQuiz(60, quiz);
        auto client = makeClient();
        QCOMPARE(failureOf(client->fetchQuizAttempt(itemOf(u"quiz"_qs, 60, 5), kToken)),
                 u"测验作答记录缺少有效标识。"_qs);
        // Replaces the quiz with one whose attempt has the usable id 3, so the second failure can
        // come only from the scripted page answer, an array where an object is expected.
        m_site->setQuiz(60, {{json(R"({"id":3,"state":"inprogress"})")}, {}, false, {}});
        m_site->scriptFunction(u"mod_quiz_get_attempt_data"_qs, {Scripted::json(QJsonArray{1})});
        QCOMPARE(failureOf(client->fetchQuizAttempt(itemOf(u"quiz"_qs, 60, 5), kToken)),
                 u"接口返回格式异常，预期对象。"_qs);
    }
};

// Provides main() with a QCoreApplication, which gives the network code its event loop without
// needing a display. The moc output is included after the class because Q_OBJECT is used in a
// source file, where moc's code needs the full definition.
QTEST_GUILESS_MAIN(TstMoodleActivities)
#include "tst_moodle_activities.moc"
