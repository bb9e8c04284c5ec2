#pragma once

#include "timetable/services/ta_course_repository.h"

#include <QMap>
#include <QSet>
#include <QString>

#include <optional>
#include <stdexcept>

namespace velmira::test {

// TA course storage in memory that refuses writes or removals, or throws, on
// the keys a test names. `changes` counts the writes and removals done.
class FakeTaCourseStore final : public TaCoursePreferencesStore {
public:
    std::optional<QString> getString(const QString &key) override
    {
        failIfAsked(key);
        const auto it = values.constFind(key);
        return it == values.cend() ? std::nullopt : std::optional<QString>(*it);
    }
    bool setString(const QString &key, const QString &value) override
    {
        failIfAsked(key);
        if (refuseWrites.contains(key) || refuseAllWrites)
            return false;
        values.insert(key, value);
        ++changes;
        return true;
    }
    bool remove(const QString &key) override
    {
        failIfAsked(key);
        if (refuseRemovals.contains(key))
            return false;
        if (values.remove(key) > 0)
            ++changes;
        return true;
    }

    QMap<QString, QString> values;
    QSet<QString> refuseWrites;
    QSet<QString> refuseRemovals;
    QSet<QString> throwOn;
    bool refuseAllWrites = false;
    int changes = 0;

private:
    void failIfAsked(const QString &key)
    {
        if (throwOn.contains(key))
            throw std::runtime_error("preference store failed");
    }
};

} // namespace velmira::test
