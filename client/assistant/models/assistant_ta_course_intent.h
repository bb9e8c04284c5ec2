#pragma once

#include "timetable/models/ta_course_entry.h"

#include <QString>
#include <QtGlobal>

#include <optional>

namespace velmira {

enum class AssistantTaCourseIntentKind {
    open,
    add,
    update,
    remove, // "delete"
};

// What the TA course manager is asked to do by a confirmed assistant action.
// The manager acts on it only while it is current: the collection revision
// is still `expectedCollectionRevision` and `targetIdentity` still matches
// (the collection identity for open and add, the stored entry's identity for
// update and delete).
struct AssistantTaCourseIntent {
    AssistantTaCourseIntentKind kind = AssistantTaCourseIntentKind::open;
    // For add the new entry, for update the changed entry (existing id and
    // revision), for delete the entry as stored; none for open.
    std::optional<TaCourseEntry> entry;
    // For update and delete, the entry revision the assistant saw.
    std::optional<qint64> expectedEntryRevision;
    qint64 expectedCollectionRevision = 0;
    QString targetIdentity;
};

} // namespace velmira
