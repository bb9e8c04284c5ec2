/*
 * Turns the gateway's JSON for teacher reviews into plain value structs and writes a draft back as
 * a request body. The small readers at the top replace a value of the wrong type with an empty
 * one, so the nested fromJson() functions can fill a struct from incomplete objects. A page reads
 * its summary and entries, an entry reads its course evidence, and the personal state reads a
 * single entry the same way.
 */
#include "campus/models/teacher_review_models.h"

#include "core/json_writer.h"
#include "core/saturating_cast.h"

#include <QDateTime>

#include <algorithm>

namespace velmira {

namespace {

QString text(const JsonValue &object, QStringView key)
{
    return object.value(key).toString().trimmed();
}

// Whole numbers take the first branch so they do not pass through a double, which cannot hold
// every integer above 2^53. A fraction such as 4.7 goes through the second and gives 4.
std::optional<qint64> optionalInteger(const JsonValue &value)
{
    if (value.isInteger())
        return value.toInteger();
    // A fraction, an exponent, or an integer beyond 64 bits.
    if (value.isNumber())
        return saturatingTruncate<qint64>(value.toDouble());
    return std::nullopt;
}

// A missing value and a real 0 look alike here; where the difference matters, callers use
// optionalInteger() directly.
qint64 integer(const JsonValue &object, QStringView key)
{
    return optionalInteger(object.value(key)).value_or(0);
}

// Keeps "no average" apart from an average of 0.
std::optional<double> real(const JsonValue &object, QStringView key)
{
    const JsonValue &value = object.value(key);
    return value.isNumber() ? std::optional<double>(value.toDouble()) : std::nullopt;
}

// Empty both for a value that is not a string and for a string that does not parse. Callers choose
// the fallback: the epoch for an update time, none for a suspension.
std::optional<Instant> instant(const JsonValue &value)
{
    return value.isString() ? Instant::parseIso8601(value.toString()) : std::nullopt;
}

// Only a JSON true counts. A 1 or the string "true" reads as false, so a malformed permission
// denies.
bool isTrue(const JsonValue &object, QStringView key)
{
    const JsonValue &value = object.value(key);
    return value.isBool() && value.toBool();
}

// T needs a static fromJson(). Skipped elements close up, so positions in the result may differ
// from those in the JSON.
template <typename T>
QList<T> objectList(const JsonValue &value)
{
    QList<T> out;
    for (const JsonValue &element : value.elements()) {
        if (element.isObject())
            out.append(T::fromJson(element));
    }
    return out;
}

// Uses the same four keys that TeacherReviewCourseEvidence::fromJson() reads, so evidence received
// from the gateway can be sent back in its own shape.
void writeEvidence(JsonWriter &writer, const TeacherReviewCourseEvidence &evidence)
{
    writer.beginObject()
        .member(u"course_code", evidence.courseCode)
        .member(u"course_name", evidence.courseName)
        .member(u"semester_id", evidence.semesterId)
        .member(u"semester_name", evidence.semesterName)
        .endObject();
}

} // namespace

TeacherReviewCourseEvidence TeacherReviewCourseEvidence::fromJson(const JsonValue &object)
{
    // Filled by position, so the order must follow the struct's declaration. All four are strings,
    // and a swap would compile without complaint.
    return {text(object, u"course_code"), text(object, u"course_name"), text(object, u"semester_id"),
            text(object, u"semester_name")};
}

TeacherReviewEntry TeacherReviewEntry::fromJson(const JsonValue &object)
{
    TeacherReviewEntry entry;
    entry.id = text(object, u"id");
    entry.overallRating = integer(object, u"overall_rating");
    entry.teachingEngagement = integer(object, u"teaching_engagement");
    entry.gradingGenerosity = integer(object, u"grading_generosity");
    entry.attendanceFrequency = integer(object, u"attendance_frequency");
    // Stays optional so that a review without a workload is not shown as one with workload 0.
    entry.courseWorkload = optionalInteger(object.value(u"course_workload"));
    entry.comment = text(object, u"comment");
    entry.courseLinked = isTrue(object, u"course_linked");
    entry.courseEvidence = objectList<TeacherReviewCourseEvidence>(object.value(u"course_evidence"));
    // Only the exact word hides; anything the client does not know shows.
    entry.moderationStatus = text(object, u"moderation_status") == u"hidden"
        ? TeacherReviewModerationStatus::Hidden
        : TeacherReviewModerationStatus::Visible;
    entry.hiddenReason = text(object, u"hidden_reason");
    entry.version = integer(object, u"version");
    entry.updatedAt = instant(object.value(u"updated_at")).value_or(Instant());
    return entry;
}

TeacherReviewSummary TeacherReviewSummary::fromJson(const JsonValue &object)
{
    TeacherReviewSummary summary;
    summary.count = integer(object, u"count");
    summary.courseLinkedCount = integer(object, u"course_linked_count");
    summary.overallAverage = real(object, u"overall_average");
    summary.teachingEngagementAverage = real(object, u"teaching_engagement_average");
    summary.gradingGenerosityAverage = real(object, u"grading_generosity_average");
    summary.attendanceFrequencyAverage = real(object, u"attendance_frequency_average");
    const JsonValue &counts = object.value(u"overall_rating_counts");
    // A list of any other length cannot be assigned to the five scores, so all counts then stay 0.
    // Index 0 holds the reviews scoring 1, index 4 those scoring 5.
    if (counts.isArray() && counts.size() == 5) {
        for (qsizetype i = 0; i < 5; ++i) {
            const qint64 count = optionalInteger(counts.at(i)).value_or(0);
            // Brings -3 to 0 and 5000000000 to 2147483648.
            summary.overallRatingCounts[std::size_t(i)] = std::clamp<qint64>(count, 0, kMaxRatingCount);
        }
    }
    return summary;
}

TeacherReviewPageData TeacherReviewPageData::fromJson(const JsonValue &object)
{
    TeacherReviewPageData page;
    const JsonValue &summary = object.value(u"summary");
    // An empty object stands in for a missing summary, which gives zero counts and no averages
    // instead of failing the page.
    page.summary = TeacherReviewSummary::fromJson(summary.isObject() ? summary : JsonValue::object({}));
    page.total = integer(object, u"total");
    page.limit = integer(object, u"limit");
    page.items = objectList<TeacherReviewEntry>(object.value(u"items"));
    return page;
}

TeacherReviewMineState TeacherReviewMineState::fromJson(const JsonValue &object)
{
    TeacherReviewMineState state;
    const JsonValue &review = object.value(u"review");
    // Without an object the review stays empty, which is different from an entry full of defaults.
    if (review.isObject())
        state.review = TeacherReviewEntry::fromJson(review);
    state.suspendedUntil = instant(object.value(u"suspended_until"));
    state.canReview = isTrue(object, u"can_review");
    return state;
}

QByteArray TeacherReviewDraft::toJson() const
{
    JsonWriter writer;
    writer.beginObject()
        .member(u"consent_version", kConsentVersion)
        .member(u"expected_version", expectedVersion)
        .member(u"overall_rating", overallRating)
        .member(u"teaching_engagement", teachingEngagement)
        .member(u"grading_generosity", gradingGenerosity)
        .member(u"attendance_frequency", attendanceFrequency)
        .member(u"course_workload", courseWorkload)
        .member(u"comment", comment)
        .key(u"course_evidence")
        .beginArray();
    // The array is opened outside the loop, so a draft without evidence still sends an empty list.
    for (const TeacherReviewCourseEvidence &evidence : courseEvidence)
        writeEvidence(writer, evidence);
    writer.endArray().endObject();
    return writer.toUtf8();
}

QString formatTeacherReviewMinute(Instant instant)
{
    // Converted before the date is taken, because the local day can differ from the UTC day.
    const QDateTime local = instant.toDateTimeUtc().toLocalTime();
    const QDate date = local.date();
    const QTime time = local.time();
    // Each arg() fills the lowest marker left, so the calls must follow the order of the markers.
    // Month 3 and minute 5 print as "03" and "05".
    return QStringLiteral("%1-%2-%3 %4:%5")
        .arg(date.year())
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.day(), 2, 10, QLatin1Char('0'))
        .arg(time.hour(), 2, 10, QLatin1Char('0'))
        .arg(time.minute(), 2, 10, QLatin1Char('0'));
}

} // namespace velmira
