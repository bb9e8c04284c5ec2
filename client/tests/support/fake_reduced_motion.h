#pragma once

#include "platform/reduced_motion.h"

namespace velmira::test {

// A reduced-motion request chosen by the test; installed as the process's
// provider for its lifetime.
class FakeReducedMotion final : public ReducedMotionProvider {
public:
    explicit FakeReducedMotion(bool enabled = true) : m_enabled(enabled) { ReducedMotionProvider::setCurrent(this); }
    ~FakeReducedMotion() override { ReducedMotionProvider::setCurrent(nullptr); }
    FakeReducedMotion(const FakeReducedMotion &) = delete;
    FakeReducedMotion &operator=(const FakeReducedMotion &) = delete;

    bool enabled() const override { return m_enabled; }

private:
    bool m_enabled;
};

} // namespace velmira::test
