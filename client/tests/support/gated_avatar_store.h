/*
 * Holds each load or save at a gate queued in call order, and finishLoad or finishSave opens the
 * oldest one. The map is read or written only after the gate opens, so a load sees saves that
 * finished while it waited.
 */
#pragma once

#include "core/async_outcome.h"
#include "user/services/student_avatar_store.h"

#include <QCoreApplication>
#include <QMap>

#include <deque>
#include <stdexcept>

namespace velmira::test {

// A store whose loads and saves each wait until the test lets them finish.
class GatedAvatarStore final : public StudentAvatarStore {
public:
    struct Pending {
        QString owner;
        AsyncOutcome<void> gate;
    };
    QMap<QString, StudentAvatarProfile> stored;
    std::deque<Pending> loads;
    std::deque<Pending> saves;
    bool failSaves = false;

    QCoro::Task<std::optional<StudentAvatarProfile>> load(QString owner) override
    {
        loads.push_back({owner, {}});
        // The coroutine waits on its own copy because takeFront pops the queue entry before it
        // opens the gate.
        const AsyncOutcome<void> gate = loads.back().gate;
        co_await gate;
        if (stored.contains(owner))
            co_return stored.value(owner);
        co_return std::nullopt;
    }
    QCoro::Task<> save(QString owner, StudentAvatarProfile profile) override
    {
        saves.push_back({owner, {}});
        const AsyncOutcome<void> gate = saves.back().gate;
        co_await gate;
        // Read after the gate, so a test can still choose failure while the save is pending; a
        // failed save leaves stored unchanged.
        if (failSaves)
            throw std::runtime_error("write failed");
        stored.insert(owner, profile);
    }
    void finishLoad() { takeFront(loads); }
    void finishSave() { takeFront(saves); }

private:
    // The queue must not be empty, since front() on an empty deque is undefined.
    static void takeFront(std::deque<Pending> &queue)
    {
        Pending pending = queue.front();
        queue.pop_front();
        pending.gate.setValue();
        QCoreApplication::processEvents();
    }
};

} // namespace velmira::test
