/*
 * Checks how review records are read from JSON and how the remote review service behaves against a
 * scripted gateway. The first tests feed JSON straight to the record types and need no service.
 * The rest build a fresh harness, call the service through awaitTask or failureOf, and then
 * inspect what the gateway received, what the device record holds and which waits were recorded.
 * The device record links the calls: a write enrols when no token is stored, later calls reuse
 * that token, and a refused token is dropped while the installation id stays.
 */
#include "config/app_config.h"
#include "core/format_error.h"
#include "core/preference_store.h"
#include "mail/models/mail_models.h"
#include "campus/models/teacher_review_models.h"
#include "campus/services/teacher_review_service.h"
#include "support/async_test.h"
#include "support/fake_gateway.h"
#include "support/fake_secure_store.h"
#include "support/gateway_service_harness.h"

#include <QTest>
#include <QUrlQuery>

using namespace velmira;
using velmira::test::awaitTask;
using velmira::test::FakeGateway;
using velmira::test::FakeSecureStore;
using velmira::test::FakeWeb;
using velmira::test::RecordedRequest;
using Scripted = FakeGateway::Scripted;
using Endpoint = FakeGateway::Endpoint;

namespace {

// Passed with capitals as the account name, while the enrolment is expected to carry the
// lower-case address in kEmail.
const QString kUser = QStringLiteral("Wang.Wu");
const QString kEmail = QStringLiteral("wang.wu@") + zuviMailDomain();
// A well-formed key: the prefix and exactly 40 lower-case hex digits. The refusal rows break it by
// case, by length and by a trailing line break.
const QString kKey = QStringLiteral("tchr_") + QString(40, u'a');
// 43 characters long, the same length the first-write test expects of a newly made installation
// id.
const QString kStoredId = QStringLiteral("abcdefghijklmnopqrstuvwxyz0123456789_-ABCDE");
// draftBody spells this text out again inside its expected JSON, so a new consent version has to
// change in both places.
const QString kConsent = QStringLiteral("teacher-reviews.2026-08-24");

// The five scores all differ, so two swapped fields would show in the written body. The expected
// version 0 belongs to a first write; a later write has to pass the version it read.
TeacherReviewDraft draft(qint64 expectedVersion = 0)
{
    TeacherReviewDraft d;
    d.expectedVersion = expectedVersion;
    d.overallRating = 4;
    d.teachingEngagement = 5;
    d.gradingGenerosity = 3;
    d.attendanceFrequency = 2;
    d.courseWorkload = 1;
    d.comment = QStringLiteral("讲得清楚");
    d.courseEvidence = {{QStringLiteral("CS101"), QStringLiteral("程序设计"), QStringLiteral("2026-1"),
                         QStringLiteral("2026 秋")}};
    return d;
}

// The fake gateway, the stores and the service for this test's account.
struct Harness : velmira::test::GatewayServiceHarness<RemoteTeacherReviewService> {
    Harness() : GatewayServiceHarness(kEmail) {}
    // Fixes the installation id to kStoredId, so a test can tell a kept id from a newly made one.
    void storeRecord(std::optional<QString> token) { GatewayServiceHarness::storeRecord(kStoredId, std::move(token)); }
};

// How a task failed: the review message with its kind, or another error's
// text; empty on success.
struct Failure {
    QString message;
    // Names the handler that caught the error, which tells apart failures that share an HTTP
    // status, such as a suspension and a plain 403.
    QString kind;
};

// Takes the task by value and runs it to its end, so the call has finished when the result is
// compared. An error type without a handler here passes through to the test.
template <typename T>
Failure failureOf(QCoro::Task<T> task)
{
    // Handlers are tried from top to bottom, so the suspended and conflict cases stand before the
    // general review error. Behind a handler for a base type they would never be reached.
    try {
        awaitTask(std::move(task));
    } catch (const TeacherReviewSuspendedException &error) {
        return {error.message(), QStringLiteral("suspended")};
    } catch (const TeacherReviewConflictException &error) {
        return {error.message(), QStringLiteral("conflict")};
    } catch (const TeacherReviewException &error) {
        return {error.message(), QStringLiteral("review")};
    } catch (const UsageSyncException &error) {
        return {error.message(), QStringLiteral("usage")};
    } catch (const FormatError &error) {
        return {error.message(), QStringLiteral("format")};
    }
    return {};
}

// Stops the whole run on a fixture that is not JSON, so a typing slip in a test row cannot pass
// for a parsing result.
JsonValue parse(const QByteArray &json)
{
    const std::optional<JsonValue> value = JsonValue::parse(json);
    if (!value)
        qFatal("bad fixture: %s", json.constData());
    return *value;
}

} // namespace

// Qt Test calls a slot once for each row of the slot with the same name and the suffix _data. The
// service tests share no state, since each run makes its own Harness.
class TeacherReviewServiceTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // ---- Records ------------------------------------------------------------

    void entryFields_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QList<qint64>>("scores"); // overall, engagement, generosity, attendance, version
        // The workload is optional in the record, so a missing one must stay apart from a score of
        // 0. The column uses -1 for it, and entryFields turns that into nullopt.
        QTest::addColumn<qint64>("workload");      // -1: none
        QTest::addColumn<bool>("hidden");
        QTest::addColumn<bool>("linked");
        QTest::addColumn<int>("evidence");
        QTest::addColumn<QString>("comment");
        QTest::addColumn<qint64>("updatedMillis");

        // Blanks around the id, the course code and the comment are cut. Of the four evidence
        // elements the number and the text are skipped, while the empty object still counts, which
        // gives 2.
        QTest::newRow("complete, with ignored keys")
            << QByteArray(R"({"id":" r1 ","teacher_key":"x","feedback_quality":4,"created_at":"x",)"
                          R"("overall_rating":5,"teaching_engagement":4,"grading_generosity":3,)"
                          R"("attendance_frequency":2,"course_workload":1,"comment":"  好  ","course_linked":true,)"
                          R"("course_evidence":[{"course_code":" CS1 "},7,"x",{}],"moderation_status":"visible",)"
                          R"("version":3,"updated_at":"2026-09-01T08:00:00Z"})")
            << QList<qint64>{5, 4, 3, 2, 3} << qint64(1) << false << true << 2 << QStringLiteral("好")
            << qint64(1788249600000);
        // 4.9 becomes 4 and -2.7 becomes -2, so nothing is rounded down or clamped to the rating
        // scale. A number written as text reads as 0. The version is 2^33 + 1, which 32 bits would
        // cut to 1.
        QTest::newRow("fractions truncate towards zero, 64-bit version")
            << QByteArray(R"({"overall_rating":4.9,"teaching_engagement":-2.7,"grading_generosity":3e0,)"
                          R"("attendance_frequency":"5","course_workload":2.5,"version":8589934593})")
            << QList<qint64>{4, -2, 3, 0, 8589934593} << qint64(2) << false << false << 0 << QString()
            << qint64(0);
        // A wrong type counts the same as a missing key and never fails the whole entry. The text
        // "3" leaves the workload unset, the text "true" does not link a course, and an unreadable
        // time gives 0 milliseconds.
        QTest::newRow("everything missing or mistyped")
            << QByteArray(R"({"comment":7,"course_linked":"true","course_evidence":{},"course_workload":"3",)"
                          R"("updated_at":"yesterday","moderation_status":null})")
            << QList<qint64>{0, 0, 0, 0, 0} << qint64(-1) << false << false << 0 << QString() << qint64(0);
        // The status is trimmed before it is compared, so blanks around the word still hide the
        // review.
        QTest::newRow("hidden with blanks") << QByteArray(R"({"moderation_status":" hidden "})")
                                            << QList<qint64>{0, 0, 0, 0, 0} << qint64(-1) << true << false << 0
                                            << QString() << qint64(0);
        // The comparison is case-sensitive, and a status that is not recognised leaves the review
        // visible.
        QTest::newRow("HIDDEN in capitals shows") << QByteArray(R"({"moderation_status":"HIDDEN"})")
                                                  << QList<qint64>{0, 0, 0, 0, 0} << qint64(-1) << false << false
                                                  << 0 << QString() << qint64(0);
        // Converting a double outside the 64-bit range to an integer is undefined in C++, so the
        // reader has to clamp first: 1e30 gives the largest value and -1e30 the smallest.
        QTest::newRow("version beyond 64 bits saturates")
            << QByteArray(R"({"version":1e30,"overall_rating":-1e30})")
            << QList<qint64>{std::numeric_limits<qint64>::min(), 0, 0, 0, std::numeric_limits<qint64>::max()}
            << qint64(-1) << false << false << 0 << QString() << qint64(0);
    }
    void entryFields()
    {
        QFETCH(QByteArray, json);
        QFETCH(QList<qint64>, scores);
        QFETCH(qint64, workload);
        QFETCH(bool, hidden);
        QFETCH(bool, linked);
        QFETCH(int, evidence);
        QFETCH(QString, comment);
        QFETCH(qint64, updatedMillis);

        const TeacherReviewEntry entry = TeacherReviewEntry::fromJson(parse(json));
        // The inner parentheses keep the commas of the braced list from splitting the macro's
        // arguments. The order must follow the scores column, with the version last.
        QCOMPARE((QList<qint64>{entry.overallRating, entry.teachingEngagement, entry.gradingGenerosity,
                                entry.attendanceFrequency, entry.version}),
                 scores);
        QCOMPARE(entry.courseWorkload, workload < 0 ? std::nullopt : std::optional<qint64>(workload));
        QCOMPARE(entry.isHidden(), hidden);
        QCOMPARE(entry.courseLinked, linked);
        QCOMPARE(entry.courseEvidence.size(), evidence);
        QCOMPARE(entry.comment, comment);
        QCOMPARE(entry.updatedAt.millis(), updatedMillis);
        // Only the complete row yields two evidence elements, so these checks run for that row
        // alone. The keys missing from its first element must read as empty texts.
        if (evidence == 2) {
            QCOMPARE(entry.id, QStringLiteral("r1"));
            QCOMPARE(entry.courseEvidence[0], (TeacherReviewCourseEvidence{QStringLiteral("CS1"), {}, {}, {}}));
        }
    }

    void ratingCounts_data()
    {
        // The counts are accepted only as an array of exactly five elements; with another shape
        // all five read as 0.
        QTest::addColumn<QByteArray>("counts");
        QTest::addColumn<QList<qint64>>("expected");

        QTest::newRow("five numbers") << QByteArray("[1,2,3,4,5]") << QList<qint64>{1, 2, 3, 4, 5};
        // Each element is repaired by itself: -3 is raised to 0 and 2.9 is cut to 2, while its
        // neighbours keep their values.
        QTest::newRow("negative and fraction") << QByteArray("[-3,2.9,0,0,1]") << QList<qint64>{0, 2, 0, 0, 1};
        // 2147483649 is one above the cap and comes down to 2147483648, which itself stays. The
        // text and the null become 0 without spoiling the other elements.
        QTest::newRow("clamped at 2^31") << QByteArray("[3e10,2147483649,2147483648,\"4\",null]")
                                         << QList<qint64>{2147483648, 2147483648, 2147483648, 0, 0};
        // A list of the wrong length is dropped whole. Filling it up or cutting it could assign
        // counts to the wrong rating.
        QTest::newRow("four elements") << QByteArray("[1,2,3,4]") << QList<qint64>{0, 0, 0, 0, 0};
        QTest::newRow("six elements") << QByteArray("[1,2,3,4,5,6]") << QList<qint64>{0, 0, 0, 0, 0};
        QTest::newRow("an object") << QByteArray(R"({"1":2})") << QList<qint64>{0, 0, 0, 0, 0};
    }
    void ratingCounts()
    {
        QFETCH(QByteArray, counts);
        QFETCH(QList<qint64>, expected);
        const TeacherReviewSummary summary =
            TeacherReviewSummary::fromJson(parse(R"({"overall_rating_counts":)" + counts + "}"));
        QCOMPARE(QList<qint64>(summary.overallRatingCounts.begin(), summary.overallRatingCounts.end()), expected);
    }

    void pageAndOwnState()
    {
        // A summary that is not an object reads as an empty one, so the page still loads. The
        // total 2.5 is cut to 2, and the null item is skipped, which moves "b" to index 1.
        const TeacherReviewPageData page = TeacherReviewPageData::fromJson(
            parse(R"({"summary":[1],"total":2.5,"limit":50,"offset":9,"items":[{"id":"a"},null,{"id":"b"}]})"));
        QCOMPARE(page.summary.count, 0);
        QVERIFY(!page.summary.overallAverage);
        QCOMPARE(page.total, 2);
        QCOMPARE(page.limit, 50);
        QCOMPARE(page.items.size(), 2);
        QCOMPARE(page.items[1].id, QStringLiteral("b"));

        // An average is set only from a JSON number: the whole number 4 reads as 4.0, while the
        // text "4" and the missing attendance average stay unset instead of turning into 0.
        const TeacherReviewSummary summary = TeacherReviewSummary::fromJson(
            parse(R"({"count":3,"course_linked_count":1,"overall_average":4,"teaching_engagement_average":"4",)"
                  R"("grading_generosity_average":3.5,"feedback_quality_average":2})"));
        QCOMPARE(summary.count, 3);
        QCOMPARE(summary.courseLinkedCount, 1);
        QCOMPARE(summary.overallAverage, std::optional<double>(4.0));
        QVERIFY(!summary.teachingEngagementAverage);
        QCOMPARE(summary.gradingGenerosityAverage, std::optional<double>(3.5));
        QVERIFY(!summary.attendanceFrequencyAverage);

        // The permission needs a real JSON true, so the text "true" refuses. A review that is not
        // an object means there is none.
        const TeacherReviewMineState suspended = TeacherReviewMineState::fromJson(
            parse(R"({"review":"x","suspended_until":"2026-12-01T00:00:00Z","can_review":"true"})"));
        QVERIFY(!suspended.review);
        QCOMPARE(suspended.suspendedUntil, std::optional(Instant::fromSeconds(1796083200)));
        QVERIFY(!suspended.canReview);
        // A number is no readable time, so the suspension end stays unset and does not affect
        // can_review.
        const TeacherReviewMineState own =
            TeacherReviewMineState::fromJson(parse(R"({"review":{"version":2},"suspended_until":5,"can_review":true})"));
        QCOMPARE(own.review->version, 2);
        QVERIFY(!own.suspendedUntil);
        QVERIFY(own.canReview);
    }

    void draftBody()
    {
        // The version 2^33 + 1 has to appear with all its digits, neither cut to 32 bits nor
        // written with an exponent.
        TeacherReviewDraft d = draft(8589934593);
        // A real line break here; in the raw string below the same place holds a backslash and an
        // n, the escaped form JSON requires.
        d.comment = QStringLiteral("第一行\n第二行");
        // Compared as text, so the order of the keys and the unescaped Chinese characters are
        // checked along with the values.
        QCOMPARE(QString::fromUtf8(d.toJson()),
                 QStringLiteral(R"({"consent_version":"teacher-reviews.2026-08-24","expected_version":8589934593,)"
                                R"("overall_rating":4,"teaching_engagement":5,"grading_generosity":3,)"
                                R"("attendance_frequency":2,"course_workload":1,"comment":"第一行\n第二行",)"
                                R"("course_evidence":[{"course_code":"CS101","course_name":"程序设计",)"
                                R"("semester_id":"2026-1","semester_name":"2026 秋"}]})"));
    }

    // ---- The service ------------------------------------------------------------

    void refusedBeforeAnyRequest_data()
    {
        QTest::addColumn<int>("operation"); // 0 list, 1 own review, 2 write
        QTest::addColumn<QString>("key");
        QTest::addColumn<qint64>("offset");
        QTest::addColumn<QString>("message");

        const QString badKey = QStringLiteral("教师评价标识无效。");
        // The key becomes part of the request path, so it is checked strictly before a URL is
        // built from it; capital hex digits do not pass.
        QTest::newRow("upper-case hex") << 0 << QStringLiteral("tchr_") + QString(40, u'A') << qint64(0) << badKey;
        QTest::newRow("39 digits") << 1 << QStringLiteral("tchr_") + QString(39, u'a') << qint64(0) << badKey;
        // In common regular expression dialects a closing $ also matches before a final line
        // break, so this row fails if the key check relies on it.
        QTest::newRow("trailing line break") << 2 << kKey + u'\n' << qint64(0) << badKey;
        // Only the list takes an offset, so this row uses operation 0 with a valid key.
        QTest::newRow("negative offset") << 0 << kKey << qint64(-1) << QStringLiteral("教师评价分页参数无效。");
    }
    void refusedBeforeAnyRequest()
    {
        QFETCH(int, operation);
        QFETCH(QString, key);
        QFETCH(qint64, offset);
        QFETCH(QString, message);
        Harness h;
        // With a token on record, loadMine and saveReview have what they need to send a request.
        // An empty request log therefore shows that the key check stopped them, not a missing
        // enrolment.
        h.storeRecord(QStringLiteral("dev_stored"));
        // Only the chosen branch of the conditional runs, so each row makes exactly one service
        // call.
        const Failure failure = operation == 0   ? failureOf(h.service.loadReviews(key, false, offset))
                                : operation == 1 ? failureOf(h.service.loadMine(kUser, key))
                                                 : failureOf(h.service.saveReview(kUser, key, draft()));
        QCOMPARE(failure.message, message);
        QVERIFY(h.web.requests().isEmpty());
    }

    void listsAPageUnderTheScope()
    {
        Harness h;
        // A reference into the gateway's own data: what is appended or changed through it is what
        // the service gets to see.
        QList<FakeGateway::TeacherReview> &reviews = h.gateway.teacherReviews()[kKey];
        for (int i = 0; i < 53; ++i) {
            FakeGateway::TeacherReview review;
            review.id = QStringLiteral("r%1").arg(i);
            // The ratings run 1 to 5 in turn, so rating 1 falls on indices 0, 5, up to 50, which
            // are the 11 counted below.
            review.overall = 1 + i % 5;
            // Indices 0, 10, up to 50 carry evidence, six reviews in all. Each of them also has
            // rating 1, which is why the average of the linked scope is exactly 1.0.
            if (i % 10 == 0)
                review.evidence = R"([{"course_code":"CS101","course_name":"程序设计","semester_id":"s","semester_name":"秋"}])";
            reviews.append(review);
        }
        // Hiding a review does not remove it: it keeps its place in the page, arrives with its
        // reason and still counts among the 53.
        reviews[3].hidden = true;
        reviews[3].hiddenReason = QStringLiteral("不当言论");

        const TeacherReviewPageData first = awaitTask(h.service.loadReviews(kKey, false));
        QCOMPARE(first.total, 53);
        QCOMPARE(first.items.size(), 50);
        QCOMPARE(first.summary.count, 53);
        QCOMPARE(first.summary.courseLinkedCount, 6);
        QCOMPARE(first.summary.overallRatingCounts[0], 11);
        QVERIFY(first.items[3].isHidden());
        QCOMPARE(first.items[3].hiddenReason, QStringLiteral("不当言论"));

        // Offset 50 skips the first page, leaving r50 to r52. r50 has evidence, so the linked flag
        // is checked on this page too.
        const TeacherReviewPageData rest = awaitTask(h.service.loadReviews(kKey, false, 50));
        QCOMPARE(rest.items.size(), 3);
        QCOMPARE(rest.items[0].id, QStringLiteral("r50"));
        QVERIFY(rest.items[0].courseLinked);
        QCOMPARE(rest.items[0].courseEvidence[0].courseName, QStringLiteral("程序设计"));

        // The scope narrows the total and the summary as well as the items.
        const TeacherReviewPageData linked = awaitTask(h.service.loadReviews(kKey, true));
        QCOMPARE(linked.total, 6);
        QCOMPARE(linked.summary.overallAverage, std::optional<double>(1.0));

        // The last request is the linked one, so its query shows the scope together with the
        // default offset 0. The list is public and is asked for without a token.
        const RecordedRequest request = h.web.requests().last();
        QCOMPARE(request.url.path(), QStringLiteral("/v1/directory/public/teachers/") + kKey + "/reviews");
        QCOMPARE(QUrlQuery(request.url).toString(), QStringLiteral("course_linked_only=true&offset=0&limit=50"));
        QCOMPARE(request.header("accept"), QByteArray("application/json"));
        QVERIFY(!request.hasHeader("authorization"));
    }

    void listFailures_data()
    {
        // The answers are used up one per attempt, so a row needs as many as the attempts it
        // expects.
        QTest::addColumn<QList<Scripted>>("answers"); // empty: every connection dropped
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QList<int>>("delays");

        // A 503 is tried again after 300 and then 900 milliseconds. Three attempts thus leave two
        // waits, and the last status makes the message.
        const Scripted unavailable = Scripted::httpStatus(503, "{}");
        QTest::newRow("503 three times")
            << QList<Scripted>{unavailable, unavailable, unavailable} << "review"
            << QStringLiteral("加载教师评价失败（HTTP 503）。") << QList<int>{300, 900};
        // A dropped connection follows the same schedule as a 503 but ends in a message without a
        // status.
        QTest::newRow("no connection") << QList<Scripted>{} << "review"
                                       << QStringLiteral("教师评价网络连接不稳定，请稍后重试。") << QList<int>{300, 900};
        QTest::newRow("404 at once") << QList<Scripted>{Scripted::httpStatus(404, "{}")} << "review"
                                     << QStringLiteral("加载教师评价失败（HTTP 404）。") << QList<int>{};
        // A 200 ends the attempts whatever its body holds. Valid JSON of the wrong shape is a
        // review error, while text that is not JSON surfaces as a FormatError.
        QTest::newRow("JSON but not an object")
            << QList<Scripted>{Scripted::httpStatus(200, "[]")} << "review" << QStringLiteral("教师评价响应格式无效。")
            << QList<int>{};
        // The empty message means that only the kind is compared, as the wording comes from the
        // JSON reader.
        QTest::newRow("not JSON") << QList<Scripted>{Scripted::httpStatus(200, "<html>")} << "format" << QString()
                                  << QList<int>{};
    }
    void listFailures()
    {
        QFETCH(QList<Scripted>, answers);
        QFETCH(QString, kind);
        QFETCH(QString, message);
        QFETCH(QList<int>, delays);
        Harness h;
        if (answers.isEmpty())
            h.gateway.dropConnections(Endpoint::ReviewList, true);
        h.gateway.script(Endpoint::ReviewList, answers);
        const Failure failure = failureOf(h.service.loadReviews(kKey, false));
        QCOMPARE(failure.kind, kind);
        if (!message.isEmpty())
            QCOMPARE(failure.message, message);
        // The waits also give the number of attempts: {300, 900} stands for three and an empty
        // list for one.
        QCOMPARE(h.delays, delays);
    }

    void ownReviewWithoutEnrolmentAsksNobody()
    {
        // The first round leaves the account without a device record; the second stores one before
        // asking.
        for (const std::optional<QString> &token : {std::optional<QString>(), std::optional<QString>(u""_qs)}) {
            Harness h;
            if (token)
                h.storeRecord(token);
            // Reading must not enrol a device: without a usable token there can be no own review,
            // so the service answers from its default state and sends nothing.
            const TeacherReviewMineState state = awaitTask(h.service.loadMine(kUser, kKey));
            QVERIFY(state.canReview);
            QVERIFY(!state.review && !state.suspendedUntil);
            QVERIFY(h.web.requests().isEmpty());
            QCOMPARE(h.gateway.enrollments().size(), 0);
        }
    }

    void firstWriteEnrolsThenVersionsTravel()
    {
        Harness h;
        // One call does three things in order: it finds no token, enrols the device, then sends
        // the review with the token it was given.
        const TeacherReviewMineState saved = awaitTask(h.service.saveReview(kUser, kKey, draft()));

        QCOMPARE(h.gateway.enrollments().size(), 1);
        const FakeGateway::Enrollment sent = h.gateway.enrollments().first();
        // Compares the member names together with their order, so an extra field sent to the
        // gateway would fail here too.
        QCOMPARE(sent.members, QStringList({"email", "device_installation_id", "device_label", "platform",
                                            "app_version", "consent_version"}));
        QCOMPARE(sent.email, kEmail);
        QCOMPARE(sent.consentVersion, kConsent);
        QCOMPARE(sent.appVersion, QStringLiteral("1.4.0+27"));
        QCOMPARE(sent.installationId.size(), 43);
        // Read, stored without token before the enrolment was sent, then with it.
        QCOMPARE(h.secure.log().size(), 3);
        QCOMPARE(h.record(), std::optional(UsageSyncDeviceRecord{sent.installationId, sent.issuedToken}));

        QCOMPARE(h.gateway.reviewWrites().size(), 1);
        // The review write has to use the very token the enrolment returned, not one from
        // elsewhere.
        QCOMPARE(h.gateway.reviewWrites()[0].bearerToken, sent.issuedToken);
        QCOMPARE(h.gateway.reviewWrites()[0].body, draft().toJson());
        const RecordedRequest put = h.web.requests().last();
        QCOMPARE(put.method, QByteArray("PUT"));
        QCOMPARE(put.header("content-type"), QByteArray("application/json"));
        QCOMPARE(put.header("accept"), QByteArray("application/json"));
        QVERIFY(saved.canReview);
        // The version comes from the gateway: expected version 0 with no review stored creates
        // version 1.
        QCOMPARE(saved.review->version, 1);
        QCOMPARE(saved.review->comment, QStringLiteral("讲得清楚"));
        QVERIFY(saved.review->courseLinked);

        // The own review reads back with the stored token; the next write
        // quotes its version and enrols no more.
        const TeacherReviewMineState mine = awaitTask(h.service.loadMine(kUser, kKey));
        QCOMPARE(mine.review->id, saved.review->id);
        QCOMPARE(h.web.requests().last().header("authorization"), "Bearer " + sent.issuedToken.toUtf8());
        // Quoting version 1 lets the gateway accept the change and answer with version 2. An
        // outdated number would end in a conflict, as writeRefusals shows.
        const TeacherReviewMineState again = awaitTask(h.service.saveReview(kUser, kKey, draft(mine.review->version)));
        QCOMPARE(again.review->version, 2);
        QCOMPARE(h.gateway.enrollments().size(), 1);
    }

    void failedEnrolmentKeepsTheIdAndNoToken_data()
    {
        QTest::addColumn<QList<Scripted>>("answers");
        QTest::addColumn<QString>("message");

        // The body holds a token of the usual form, yet the answer is refused, since only status
        // 201 counts as an enrolment.
        QTest::newRow("200 instead of 201")
            << QList<Scripted>{Scripted::httpStatus(200, R"({"device_token":"dev_1"})")}
            << QStringLiteral("建立评价身份失败（HTTP 200）。");
        // This row and the next get past the status check and fail on the token itself, first by
        // its prefix and then by its type.
        QTest::newRow("token of another kind") << QList<Scripted>{Scripted::enrolmentBody(R"({"device_token":"vdt_1"})")}
                                               << QStringLiteral("服务端没有返回有效设备身份。");
        QTest::newRow("token not a text") << QList<Scripted>{Scripted::enrolmentBody(R"({"device_token":7})")}
                                          << QStringLiteral("服务端没有返回有效设备身份。");
        // The empty list marks the row whose failure comes before the request: the test then sets
        // a blank app version, and nothing may reach the gateway.
        QTest::newRow("no version to send") << QList<Scripted>{} << QStringLiteral("无法读取当前 App 版本。");
    }
    void failedEnrolmentKeepsTheIdAndNoToken()
    {
        QFETCH(QList<Scripted>, answers);
        QFETCH(QString, message);
        Harness h;
        if (answers.isEmpty())
            h.version.version = QStringLiteral("  ");
        h.gateway.script(Endpoint::Enrollment, answers);
        const Failure failure = failureOf(h.service.saveReview(kUser, kKey, draft()));
        QCOMPARE(failure.kind, QStringLiteral("review"));
        QCOMPARE(failure.message, message);
        QCOMPARE(h.gateway.reviewWrites().size(), 0);
        // No enrolment was recorded in this row, so the code below, which reads the first one,
        // must not run.
        if (answers.isEmpty()) {
            QVERIFY(h.web.requests().isEmpty());
            return;
        }
        const QString installationId = h.gateway.enrollments().first().installationId;
        // The id is stored before the request goes out, so it survives the failure. Otherwise each
        // failed try would present the same device as a new one.
        QCOMPARE(h.record(), std::optional(UsageSyncDeviceRecord{installationId, std::nullopt}));

        // The next write enrols again under the same installation id.
        awaitTask(h.service.saveReview(kUser, kKey, draft()));
        // The scripted answer was used up by the first try, so the gateway now answers normally
        // and issues a token.
        QCOMPARE(h.gateway.enrollments().size(), 2);
        QCOMPARE(h.gateway.enrollments().last().installationId, installationId);
        QCOMPARE(h.record()->deviceToken, std::optional(h.gateway.enrollments().last().issuedToken));
    }

    void refusedTokenOnReading()
    {
        Harness h;
        // The gateway never issued this token and refuses it. loadMine takes that as having no own
        // review, not as an error to show.
        h.storeRecord(QStringLiteral("dev_forgotten"));
        const TeacherReviewMineState state = awaitTask(h.service.loadMine(kUser, kKey));
        QVERIFY(state.canReview);
        QVERIFY(!state.review);
        // Only the token is cleared. With the id kept, a later write can enrol the same
        // installation again.
        QCOMPARE(h.record(), std::optional(UsageSyncDeviceRecord{kStoredId, std::nullopt}));
        QCOMPARE(h.gateway.enrollments().size(), 0);

        // The two 500 answers are tried again and the 418 is final, so its status in the message
        // proves that a third attempt took place.
        h.gateway.script(Endpoint::ReviewMine, {Scripted::httpStatus(500, "{}"), Scripted::httpStatus(500, "{}"),
                                                Scripted::httpStatus(418, "{}")});
        // The read above cleared the token. Without a new one loadMine would answer locally and
        // never reach the scripted statuses.
        h.storeRecord(QStringLiteral("dev_any"));
        QCOMPARE(failureOf(h.service.loadMine(kUser, kKey)).message, QStringLiteral("加载我的评价失败（HTTP 418）。"));
    }

    void refusedTokenOnWriting()
    {
        // A revoked token: enrol anew under the same id and write once more.
        Harness h;
        h.storeRecord(QStringLiteral("dev_revoked"));
        const TeacherReviewMineState saved = awaitTask(h.service.saveReview(kUser, kKey, draft()));
        // Version 1 shows that the refused first attempt stored nothing.
        QCOMPARE(saved.review->version, 1);
        QCOMPARE(h.gateway.enrollments().size(), 1);
        QCOMPARE(h.gateway.enrollments()[0].installationId, kStoredId);
        // Both attempts reach the gateway, the first with the old token and the second with the
        // new one.
        QCOMPARE(h.gateway.reviewWrites().size(), 2);
        QCOMPARE(h.gateway.reviewWrites()[0].bearerToken, QStringLiteral("dev_revoked"));
        QCOMPARE(h.gateway.reviewWrites()[1].bearerToken, h.gateway.enrollments()[0].issuedToken);
        QCOMPARE(h.record(), std::optional(UsageSyncDeviceRecord{kStoredId, h.gateway.enrollments()[0].issuedToken}));

        // Refused twice: no third attempt.
        h.gateway.script(Endpoint::ReviewWrite, {Scripted::httpStatus(401, "{}"), Scripted::httpStatus(401, "{}")});
        // The draft quotes version 1, which matches the stored review, so the scripted 401 answers
        // are the only reason for this failure.
        QCOMPARE(failureOf(h.service.saveReview(kUser, kKey, draft(1))).message,
                 QStringLiteral("保存教师评价失败（HTTP 401）。"));
        // Counted together with the first part: two writes there and two here make 4, and one
        // enrolment in each part makes 2. The service enrols once per save, not once per refusal.
        QCOMPARE(h.gateway.reviewWrites().size(), 4);
        QCOMPARE(h.gateway.enrollments().size(), 2);
    }

    void writeRefusals_data()
    {
        QTest::addColumn<int>("refusal"); // 0 suspension set on the gateway, 1 scripted 403, 2 stale version
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("until");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");

        // The test runs in UTC+9.
        QTest::newRow("suspended until") << 0 << "teacher_review_suspended" << "2026-12-01T15:04:00Z" << "suspended"
                                         << QStringLiteral("评价功能已暂停至 2026-12-02 00:04。");
        // This end already carries the +09:00 offset, so 00:05 is shown unchanged. The row before
        // goes from 15:04 UTC to 00:04, which also moves the date to the next day.
        QTest::newRow("single digits padded") << 0 << "teacher_review_suspended" << "2027-02-03T00:05:00+09:00"
                                              << "suspended" << QStringLiteral("评价功能已暂停至 2027-02-03 00:05。");
        // Without an end, or with one that cannot be read, the refusal still counts as a
        // suspension; only the message loses its date.
        QTest::newRow("suspended without end")
            << 0 << "teacher_review_suspended" << "" << "suspended" << QStringLiteral("评价功能当前不可用。");
        QTest::newRow("unreadable end") << 0 << "teacher_review_suspended" << "soon" << "suspended"
                                        << QStringLiteral("评价功能当前不可用。");
        // The code decides, not the status or the presence of an end: a 403 with a different code
        // stays a plain failure.
        QTest::newRow("another code") << 0 << "rate_limited" << "2026-12-01T15:04:00Z" << "review"
                                      << QStringLiteral("保存教师评价失败（HTTP 403）。");
        // Here the detail is text instead of an object, so there is no code to look at and the
        // general message must follow.
        QTest::newRow("detail a text") << 1 << "" << "" << "review" << QStringLiteral("保存教师评价失败（HTTP 403）。");
        QTest::newRow("stale version") << 2 << "" << "" << "conflict"
                                       << QStringLiteral("评价已在其他设备修改，请刷新后重试。");
    }
    void writeRefusals()
    {
        QFETCH(int, refusal);
        QFETCH(QString, code);
        QFETCH(QString, until);
        QFETCH(QString, kind);
        QFETCH(QString, message);
        Harness h;
        // Enrols the device and creates version 1, so the second write below fails for the row's
        // reason alone.
        awaitTask(h.service.saveReview(kUser, kKey, draft()));
        qint64 expected = 1;
        if (refusal == 0) {
            // The suspension stays set on the gateway, unlike a scripted answer, so the later
            // loadMine meets it as well.
            h.gateway.setReviewSuspension(FakeGateway::ReviewSuspension{
                code, until.isEmpty() ? std::nullopt : std::optional<QString>(until)});
        } else if (refusal == 1) {
            h.gateway.script(Endpoint::ReviewWrite, {Scripted::httpStatus(403, R"({"detail":"forbidden"})")});
        } else {
            expected = 0; // another device wrote version 1 meanwhile
        }
        const Failure failure = failureOf(h.service.saveReview(kUser, kKey, draft(expected)));
        QCOMPARE(failure.kind, kind);
        QCOMPARE(failure.message, message);

        // Left out for the row with the other code, which is no suspension.
        if (refusal == 0 && code == u"teacher_review_suspended") {
            // The own review reports the same suspension.
            const TeacherReviewMineState state = awaitTask(h.service.loadMine(kUser, kKey));
            QVERIFY(!state.canReview);
            // An end that is missing or unreadable stays unset, while canReview is false all the
            // same. Callers therefore cannot take a missing end for permission.
            QCOMPARE(state.suspendedUntil.has_value(), !until.isEmpty() && until != u"soon");
            // The refused write changed nothing, and a suspended user can still read the own
            // review.
            QCOMPARE(state.review->version, 1);
        }
    }
};

// A core application with an event loop is enough, since nothing here draws. The moc file is
// included because the Q_OBJECT class is declared in a source file.
QTEST_GUILESS_MAIN(TeacherReviewServiceTest)
#include "tst_teacher_review_service.moc"
