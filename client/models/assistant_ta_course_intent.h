#pragma once

#include "models/ta_course_entry.h"

#include <QString>
#include <QtGlobal>

#include <optional>

namespace velmira {

enum class AssistantTaCourseIntentKind { open, add, update, delete_ };

// What the TA course manager is asked to do for the assistant. The manager
// acts only while the intent is current: the collection revision is the
// expected one and the target identity still matches.
struct AssistantTaCourseIntent {
    AssistantTaCourseIntentKind kind = AssistantTaCourseIntentKind::open;
    // add: the new entry; update: the changed entry (existing id and
    // revision); delete: the entry as it is; open: none.
    std::optional<TaCourseEntry> entry;
    std::optional<qint64> expectedEntryRevision; // update and delete
    qint64 expectedCollectionRevision = 0;
    // open and add: the collection identity; update and delete: the entry's.
    QString targetIdentity;

    friend bool operator==(const AssistantTaCourseIntent &, const AssistantTaCourseIntent &) = default;
};

} // namespace velmira
