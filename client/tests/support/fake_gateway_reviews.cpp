// The teacher-review endpoints of the fake gateway: a teacher's reviews with
// their summary, the device's own review, and the versioned write.

#include "support/fake_gateway.h"

#include "core/json_value.h"
#include "core/json_writer.h"

#include <QUrlQuery>

#include <algorithm>

namespace velmira::test {

namespace {

const FakeHeaders kJson{{"Content-Type", "application/json"}};
// reviewWrite() compares consent_version with this text exactly and answers 422 for any other
// value.
const QString kConsentVersion = QStringLiteral("teacher-reviews.2026-08-24");

// The detail is pasted between the quotes unescaped, so pass only plain text without quotes,
// backslashes or control characters.
QByteArray problem(const char *detail)
{
    return QByteArray("{\"detail\":\"") + detail + "\"}";
}

// Decides on the stored JSON text without parsing it: only "[]", after trimming, means no linked
// course.
bool isCourseLinked(const FakeGateway::TeacherReview &review)
{
    return review.evidence.trimmed() != "[]";
}

// Writes one complete object, so the writer must stand where a value is expected: after a key, as
// in mineState(), or inside an array, as in reviewList(). The teacher's names, created_at and
// feedback_quality are the same for each review.
void writeReview(JsonWriter &writer, const QString &teacherKey, const FakeGateway::TeacherReview &review)
{
    writer.beginObject()
        .member(u"id", review.id)
        .member(u"teacher_key", teacherKey)
        .member(u"teacher_name", QStringLiteral("张老师"))
        .member(u"teacher_name_en", QStringLiteral("Zhang"))
        .member(u"overall_rating", review.overall)
        .member(u"teaching_engagement", review.engagement)
        .member(u"grading_generosity", review.generosity)
        .member(u"attendance_frequency", review.attendance)
        .member(u"feedback_quality", 3);
    // An unset workload leaves the member out instead of writing null. Reviews stored by
    // reviewWrite() have one, because it requires the score.
    if (review.workload)
        writer.member(u"course_workload", *review.workload);
    // The evidence is already JSON text and goes in through raw(), so a review planted by a test
    // needs valid JSON there, or the whole response becomes unreadable.
    writer.member(u"comment", review.comment)
        .member(u"course_linked", isCourseLinked(review))
        .key(u"course_evidence")
        .raw(QString::fromUtf8(review.evidence))
        .member(u"moderation_status", review.hidden ? QStringLiteral("hidden") : QStringLiteral("visible"))
        .member(u"hidden_reason", review.hiddenReason)
        .member(u"version", review.version)
        .member(u"created_at", QStringLiteral("2026-09-01T08:00:00Z"))
        .member(u"updated_at", review.updatedAt)
        .endObject();
}

// A missing parameter reads as an empty string, which toLongLong() rejects, so missing and
// non-numeric values both give none.
std::optional<qint64> queryInteger(const QUrlQuery &query, const QString &name)
{
    bool ok = false;
    const qint64 value = query.queryItemValue(name).toLongLong(&ok);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

// A score the gateway accepts: an integer from 1 to 5.
std::optional<int> score(const JsonValue &body, QStringView key)
{
    const std::optional<qint64> value = body.value(key).toInteger();
    // The range is checked on the 64-bit value, before the cast to int could cut off a large
    // number.
    if (!value || *value < 1 || *value > 5)
        return std::nullopt;
    return int(*value);
}

} // namespace

// Here detail is an object holding the code, while problem() makes it a plain string. Without an
// end time suspended_until is left out, whereas mineState() writes it as null.
QByteArray FakeGateway::reviewSuspendedBody(const QString &code, const std::optional<QString> &until)
{
    JsonWriter writer;
    writer.beginObject().key(u"detail").beginObject().member(u"code", code);
    if (until)
        writer.member(u"suspended_until", *until);
    writer.endObject().endObject();
    return writer.toUtf8();
}

void FakeGateway::installReviews()
{
    // Prefix matching lets longer and shorter paths through, so the handler checks the exact shape
    // itself. The leading slash yields an empty first part: ".../teachers/T7/reviews" splits into
    // 7 parts with the key at index 5, and a trailing slash makes 8 and ends in 404.
    m_web.onPrefix(m_origin + QStringLiteral("/v1/directory/public/teachers/"),
                   [this](const std::shared_ptr<FakeExchange> &exchange) {
                       const QStringList parts = exchange->request().path().split(u'/');
                       // "", "v1", "directory", "public", "teachers", key, "reviews"
                       if (parts.size() != 7 || parts[6] != u"reviews") {
                           exchange->respond(404, kJson, problem("not found"));
                           return;
                       }
                       handle(Endpoint::ReviewList, exchange, parts[5]);
                   });
    // The number of parts selects the endpoint: "/v1/teacher-reviews/T7" has 4 and goes to the
    // write, the same path with "/mine" has 5 and goes to the device's own review.
    m_web.onPrefix(m_origin + QStringLiteral("/v1/teacher-reviews/"),
                   [this](const std::shared_ptr<FakeExchange> &exchange) {
                       const QStringList parts = exchange->request().path().split(u'/');
                       // "", "v1", "teacher-reviews", key[, "mine"]
                       if (parts.size() == 5 && parts[4] == u"mine")
                           handle(Endpoint::ReviewMine, exchange, parts[3]);
                       else if (parts.size() == 4)
                           handle(Endpoint::ReviewWrite, exchange, parts[3]);
                       else
                           exchange->respond(404, kJson, problem("not found"));
                   });
}

// Filters first, then computes the summary over all the filtered reviews, and only then cuts out
// the requested page. Hidden reviews are counted and listed like the others.
void FakeGateway::reviewList(const std::shared_ptr<FakeExchange> &exchange, const QString &teacherKey)
{
    const QUrlQuery query(exchange->request().url);
    const QString linkedOnly = query.queryItemValue(QStringLiteral("course_linked_only"));
    const std::optional<qint64> offset = queryInteger(query, QStringLiteral("offset"));
    const std::optional<qint64> limit = queryInteger(query, QStringLiteral("limit"));
    // All three parameters are required. The flag must be literally "true" or "false", the offset
    // at least 0 and the limit from 1 to 50.
    if ((linkedOnly != u"true" && linkedOnly != u"false") || !offset || *offset < 0 || !limit || *limit < 1
        || *limit > 50) {
        exchange->respond(422, kJson, problem("invalid paging"));
        return;
    }
    // An unknown teacher key gives an empty list here, so the answer is 200 with a count of 0, not
    // 404.
    QList<TeacherReview> scoped;
    for (const TeacherReview &review : m_teacherReviews.value(teacherKey)) {
        if (linkedOnly == u"false" || isCourseLinked(review))
            scoped.append(review);
    }

    qint64 counts[5] = {};
    double sums[4] = {};
    qint64 linked = 0;
    for (const TeacherReview &review : scoped) {
        // Index 0 counts rating 1 and index 4 rating 5. The clamp keeps an out-of-range rating
        // planted by a test inside the array, so a 7 is counted as 5, while the sums below use the
        // unclamped value.
        ++counts[std::clamp(review.overall, 1, 5) - 1];
        sums[0] += review.overall;
        sums[1] += review.engagement;
        sums[2] += review.generosity;
        sums[3] += review.attendance;
        linked += isCourseLinked(review) ? 1 : 0;
    }
    JsonWriter writer;
    writer.beginObject().key(u"summary").beginObject();
    writer.member(u"count", qint64(scoped.size())).member(u"course_linked_count", linked);
    const QStringView averages[] = {u"overall_average", u"teaching_engagement_average",
                                    u"grading_generosity_average", u"attendance_frequency_average"};
    // With no reviews the averages are null, which also avoids dividing by zero. Ratings 4 and 5
    // give 9 / 2 = 4.5.
    for (int i = 0; i < 4; ++i) {
        if (scoped.isEmpty())
            writer.memberNull(averages[i]);
        else
            writer.memberDouble(averages[i], sums[i] / double(scoped.size()));
    }
    writer.memberNull(u"feedback_quality_average").memberNull(u"course_workload_average");
    writer.key(u"overall_rating_counts").beginArray();
    for (qint64 count : counts)
        writer.value(count);
    writer.endArray().endObject();
    // The total is the size before paging, equal to the summary's count, so a client can tell
    // whether more pages follow.
    writer.member(u"total", qint64(scoped.size())).member(u"offset", *offset).member(u"limit", *limit);
    writer.key(u"items").beginArray();
    // With 55 reviews, offset 50 and limit 20 write items 50 to 54. An offset past the end writes
    // an empty array; the size test comes first, so a huge offset never reaches the addition.
    for (qint64 i = *offset; i < scoped.size() && i < *offset + *limit; ++i)
        writeReview(writer, teacherKey, scoped[i]);
    writer.endArray().endObject();
    exchange->respond(200, kJson, writer.toUtf8());
}

// Builds the body that reviewMine() and a successful reviewWrite() share, so both describe the
// device's review in the same form.
QByteArray FakeGateway::mineState(const QString &teacherKey, const QString &installationId) const
{
    JsonWriter writer;
    writer.beginObject().key(u"review");
    // The named copy has to outlive the iterator found in it; calling value() separately for begin
    // and end would give iterators of two different lists.
    const QList<TeacherReview> reviews = m_teacherReviews.value(teacherKey);
    const auto own = std::find_if(reviews.cbegin(), reviews.cend(), [&](const TeacherReview &review) {
        // An empty installation id matches nothing, so reviews planted without one are not taken
        // for the device's own.
        return !installationId.isEmpty() && review.installationId == installationId;
    });
    if (own != reviews.cend())
        writeReview(writer, teacherKey, *own);
    else
        writer.null();
    // Null stands for no suspension as well as for one without an end; can_review tells the two
    // apart.
    if (m_reviewSuspension && m_reviewSuspension->until)
        writer.member(u"suspended_until", *m_reviewSuspension->until);
    else
        writer.memberNull(u"suspended_until");
    writer.member(u"can_review", !m_reviewSuspension).endObject();
    return writer.toUtf8();
}

// A suspension does not block reading: it is reported in the body, and only an unknown token is
// refused.
void FakeGateway::reviewMine(const std::shared_ptr<FakeExchange> &exchange, const QString &teacherKey)
{
    const QString token = bearerToken(exchange->request());
    if (!m_tokens.contains(token)) {
        exchange->respond(401, kJson, problem("invalid device token"));
        return;
    }
    exchange->respond(200, kJson, mineState(teacherKey, m_tokens.value(token)));
}

// Checks in a fixed order: token (401), suspension (403), body (422), version (409). A request
// that breaks several rules gets the first of these, and no review changes until all have passed.
void FakeGateway::reviewWrite(const std::shared_ptr<FakeExchange> &exchange, const QString &teacherKey)
{
    const RecordedRequest &request = exchange->request();
    const QString token = bearerToken(request);
    // Recorded before any check, so tests see refused writes too.
    m_reviewWrites.append({teacherKey, token, request.body});
    if (!m_tokens.contains(token)) {
        exchange->respond(401, kJson, problem("invalid device token"));
        return;
    }
    if (m_reviewSuspension) {
        exchange->respond(403, kJson, reviewSuspendedBody(m_reviewSuspension->code, m_reviewSuspension->until));
        return;
    }
    const std::optional<JsonValue> body = JsonValue::parse(request.body);
    // Parameters after the semicolon are ignored: "Application/JSON; charset=utf-8" is accepted.
    const bool json = request.header("content-type").split(';').value(0).trimmed().toLower() == "application/json";
    if (!json || !body || !body->isObject() || body->value(u"consent_version").toString() != kConsentVersion) {
        exchange->respond(422, kJson, problem("invalid review"));
        return;
    }
    const std::optional<qint64> expected = body->value(u"expected_version").toInteger();
    const std::optional<int> overall = score(*body, u"overall_rating");
    const std::optional<int> engagement = score(*body, u"teaching_engagement");
    const std::optional<int> generosity = score(*body, u"grading_generosity");
    const std::optional<int> attendance = score(*body, u"attendance_frequency");
    const std::optional<int> workload = score(*body, u"course_workload");
    const JsonValue &evidence = body->value(u"course_evidence");
    // Workload is required here although a stored review may lack it. The evidence only has to be
    // an array; its elements are not checked.
    if (!expected || !overall || !engagement || !generosity || !attendance || !workload || !evidence.isArray()
        || !body->value(u"comment").isString()) {
        exchange->respond(422, kJson, problem("invalid review"));
        return;
    }

    const QString installationId = m_tokens.value(token);
    // A reference into the map, so the edits below change the stored list itself; a teacher
    // without reviews gets an empty list here.
    QList<TeacherReview> &reviews = m_teacherReviews[teacherKey];
    auto own = std::find_if(reviews.begin(), reviews.end(), [&](const TeacherReview &review) {
        return !installationId.isEmpty() && review.installationId == installationId;
    });
    // Version 0 means no review yet, so a first write must send expected_version 0. It is stored
    // as version 1, the next write must send 1, and sending 0 again gives 409.
    const qint64 current = own == reviews.end() ? 0 : own->version;
    if (*expected != current) {
        exchange->respond(409, kJson, problem("review version conflict"));
        return;
    }
    if (own == reviews.end()) {
        reviews.append(TeacherReview{});
        // Appending may move the list's storage, so the iterator is taken anew. Version starts at
        // 0 because the shared increment below makes it 1.
        own = reviews.end() - 1;
        own->id = QStringLiteral("rev_%1").arg(m_nextReviewId++);
        own->installationId = installationId;
        own->version = 0;
    }
    // An update keeps the review's id and its hidden state; only the fields sent by the client,
    // the version and the update time change.
    own->overall = *overall;
    own->engagement = *engagement;
    own->generosity = *generosity;
    own->attendance = *attendance;
    own->workload = *workload;
    own->comment = body->value(u"comment").toString();
    own->evidence = evidence.toJsonText().toUtf8();
    own->version += 1;
    own->updatedAt = QStringLiteral("2026-12-01T10:00:00Z");
    exchange->respond(200, kJson, mineState(teacherKey, installationId));
}

} // namespace velmira::test
