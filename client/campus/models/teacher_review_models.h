#pragma once

#include "core/instant.h"
#include "core/json_value.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <array>
#include <optional>

namespace velmira {

// The gateway's teacher reviews as the client reads them. Every reader is
// lenient: a text that is not a string reads as empty (and is trimmed), an
// integer is any JSON number truncated towards zero (else 0), a real any
// number (else none), a list keeps only its object elements. Integers stay
// 64-bit: a review's version and the counts are the gateway's to grow.

// One course that links the reviewer to the teacher, as the timetable shows it.
struct TeacherReviewCourseEvidence {
    QString courseCode;
    QString courseName;
    QString semesterId;
    QString semesterName;

    static TeacherReviewCourseEvidence fromJson(const JsonValue &object);
    friend bool operator==(const TeacherReviewCourseEvidence &, const TeacherReviewCourseEvidence &) = default;
};

enum class TeacherReviewModerationStatus { Visible, Hidden };

// One review as the gateway shows it.
struct TeacherReviewEntry {
    QString id;
    qint64 overallRating = 0;
    qint64 teachingEngagement = 0;
    qint64 gradingGenerosity = 0;
    qint64 attendanceFrequency = 0;
    // Older reviews carry none and show no workload.
    std::optional<qint64> courseWorkload;
    QString comment;
    bool courseLinked = false;
    QList<TeacherReviewCourseEvidence> courseEvidence;
    TeacherReviewModerationStatus moderationStatus = TeacherReviewModerationStatus::Visible;
    QString hiddenReason;
    // A change must quote it.
    qint64 version = 0;
    // The epoch when missing or unreadable.
    Instant updatedAt;

    bool isHidden() const { return moderationStatus == TeacherReviewModerationStatus::Hidden; }
    static TeacherReviewEntry fromJson(const JsonValue &object);
};

// The statistics of one teacher's reviews under the requested scope.
struct TeacherReviewSummary {
    // The most a count of one score reads as; counts are clamped to 0 … this.
    static constexpr qint64 kMaxRatingCount = qint64(1) << 31;

    qint64 count = 0;
    qint64 courseLinkedCount = 0;
    std::optional<double> overallAverage;
    std::optional<double> teachingEngagementAverage;
    std::optional<double> gradingGenerosityAverage;
    std::optional<double> attendanceFrequencyAverage;
    // The numbers of reviews scoring 1, 2, 3, 4 and 5 overall.
    std::array<qint64, 5> overallRatingCounts{};

    static TeacherReviewSummary fromJson(const JsonValue &object);
};

// One page of a teacher's reviews.
struct TeacherReviewPageData {
    TeacherReviewSummary summary;
    // Reviews under the scope over all pages.
    qint64 total = 0;
    // The page size the gateway applied.
    qint64 limit = 0;
    QList<TeacherReviewEntry> items;

    static TeacherReviewPageData fromJson(const JsonValue &object);
};

// What the gateway says about this device's own review of one teacher.
struct TeacherReviewMineState {
    std::optional<TeacherReviewEntry> review;
    std::optional<Instant> suspendedUntil;
    bool canReview = false;

    // The states used without asking the gateway.
    static TeacherReviewMineState mayReview() { return {std::nullopt, std::nullopt, true}; }
    static TeacherReviewMineState cannotReview() { return {std::nullopt, std::nullopt, false}; }
    static TeacherReviewMineState fromJson(const JsonValue &object);
};

// The review the editor submits: complete scores 1 to 5, the comment already
// trimmed, and the version being replaced (0 for a new review).
struct TeacherReviewDraft {
    // What the student agreed to when writing; the gateway keeps it with the review.
    static constexpr QStringView kConsentVersion = u"teacher-reviews.2026-08-24";

    qint64 expectedVersion = 0;
    int overallRating = 0;
    int teachingEngagement = 0;
    int gradingGenerosity = 0;
    int attendanceFrequency = 0;
    int courseWorkload = 0;
    QString comment;
    QList<TeacherReviewCourseEvidence> courseEvidence;

    // The PUT body; its members in the gateway's order.
    QByteArray toJson() const;
};

// "yyyy-MM-dd HH:mm" in local time, the year without leading zeros: how a
// suspension's end is shown.
QString formatTeacherReviewMinute(Instant instant);

} // namespace velmira
