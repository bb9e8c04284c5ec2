#pragma once

#include <memory>

// Work that outlives its caller (a coroutine waiting on the network, a timer,
// a callback handed to another object) must not touch its owner once the
// owner is gone. The rules, for every such piece of work in the client:
//
// - The owner holds one `Lifetime` member; the work takes a `Lifetime::Guard`
//   from it before it starts and checks the guard after every `co_await`
//   (and at the top of every callback) before it touches the owner again.
//   Nothing else serves as a liveness check: no flag of one's own, no
//   `QPointer` to oneself, no raw `this` carried across an await unchecked.
// - An owner whose destructor must stop its work before its members go (the
//   work may resume while they are destroyed) calls `end()` first thing in
//   the destructor; otherwise the member's own destruction ends it. Declared
//   as the last member, it ends before any other member is destroyed.
// - Nobody awaits detached work: it is started with `startDetached`
//   (core/detached_task.h), which names the operation and the area's logging
//   category, so that a failure nobody handled is logged rather than lost.
// - Work that gives up on purpose (its owner or its page went away, the user
//   moved on) throws `OperationCancelled`: a detached start ends quietly on
//   it, and a catch that must not report it catches it first.
//
// A guard is cheap to copy. It may be carried through another thread (a
// pool task that posts back), but it is read on the owner's thread only.

namespace velmira {

class Lifetime {
public:
    class Guard {
    public:
        // A guard of nothing, never alive.
        Guard() = default;

        bool alive() const { return m_alive && *m_alive; }
        explicit operator bool() const { return alive(); }

    private:
        friend class Lifetime;
        explicit Guard(std::shared_ptr<const bool> alive) : m_alive(std::move(alive)) {}

        std::shared_ptr<const bool> m_alive;
    };

    Lifetime() = default;
    ~Lifetime() { end(); }
    Lifetime(const Lifetime &) = delete;
    Lifetime &operator=(const Lifetime &) = delete;

    Guard guard() const { return Guard(m_alive); }
    bool alive() const { return *m_alive; }
    // Every guard handed out, and every one handed out later, reads false.
    void end() { *m_alive = false; }

private:
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

// Thrown by work that stops on purpose; see above.
class OperationCancelled {
};

} // namespace velmira
