#include "course_site/models/timeline_detail_data.h"

#include "course_site/models/lenient_json.h"

namespace velmira {

std::optional<Instant> ForumPost::timeCreatedAt() const
{
    return lenient::instantFromEpochSeconds(timeCreated);
}

std::optional<Instant> TimelineDetailData::openDate() const
{
    return lenient::instantFromEpochSeconds(openDateSeconds);
}

std::optional<Instant> TimelineDetailData::dueDate() const
{
    return lenient::instantFromEpochSeconds(dueDateSeconds);
}

std::optional<Instant> TimelineDetailData::cutoffDate() const
{
    return lenient::instantFromEpochSeconds(cutoffDateSeconds);
}

std::optional<Instant> TimelineDetailData::gradingDueDate() const
{
    return lenient::instantFromEpochSeconds(gradingDueDateSeconds);
}

} // namespace velmira
