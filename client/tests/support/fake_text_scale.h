#pragma once

#include "platform/text_scale.h"

namespace velmira::test {

// A text scale chosen by the test; installed as the process's provider for
// its lifetime.
class FakeTextScale final : public TextScaleProvider {
public:
    explicit FakeTextScale(double factor = 1.0) : m_factor(factor) { TextScaleProvider::setCurrent(this); }
    ~FakeTextScale() override { TextScaleProvider::setCurrent(nullptr); }
    FakeTextScale(const FakeTextScale &) = delete;
    FakeTextScale &operator=(const FakeTextScale &) = delete;

    void setFactor(double factor) { m_factor = factor; }
    double factor() const override { return m_factor; }

private:
    double m_factor;
};

} // namespace velmira::test
