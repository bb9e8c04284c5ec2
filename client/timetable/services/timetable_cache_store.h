#pragma once

#include "timetable/models/timetable_data.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace velmira {

class PreferenceStore;

// The last timetable each user saw, kept so the schedule shows at once.
class TimetableCacheStore {
public:
    virtual ~TimetableCacheStore() = default;
    // The cached timetable, or none when there is no usable one.
    virtual QCoro::Task<std::optional<TimetableData>> load(QString userName) = 0;
    // Replaces the user's cached timetable; throws when it cannot be stored.
    virtual QCoro::Task<> save(QString userName, TimetableData data) = 0;
};

// The cache as one JSON string per user in the preference store, under
// "timetable.cache.v1.<owner hash>". A value that fails to read as a cache is
// removed; a value that is JSON but not an object is left alone (it is not
// ours to judge) and reads as none.
class SharedPreferencesTimetableCacheStore final : public TimetableCacheStore {
public:
    explicit SharedPreferencesTimetableCacheStore(PreferenceStore &preferences) : m_preferences(preferences) {}

    static QString keyFor(QStringView userName);

    QCoro::Task<std::optional<TimetableData>> load(QString userName) override;
    QCoro::Task<> save(QString userName, TimetableData data) override;

private:
    PreferenceStore &m_preferences;
};

} // namespace velmira
