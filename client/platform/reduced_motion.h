#pragma once

namespace velmira {

// Whether the user asked the system for less motion: screens then skip their
// slides and animated scrolls (durations become 0).
class ReducedMotionProvider {
public:
    virtual ~ReducedMotionProvider() = default;
    virtual bool enabled() const = 0;

    // The process's provider: the system's unless a test replaced it.
    static ReducedMotionProvider &current();
    // Replaces the process's provider; nullptr goes back to the system's.
    // The provider must outlive its use.
    static void setCurrent(ReducedMotionProvider *provider);
};

// The desktop gives no such request that this program reads, so animations
// always run.
class SystemReducedMotionProvider final : public ReducedMotionProvider {
public:
    bool enabled() const override { return false; }
};

} // namespace velmira
