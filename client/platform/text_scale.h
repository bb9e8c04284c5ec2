#pragma once

#include <memory>

namespace velmira {

// How much larger than normal the user wants text, as a factor (1.0 normal).
// Layouts that switch from side by side to stacked read it.
class TextScaleProvider {
public:
    virtual ~TextScaleProvider() = default;
    virtual double factor() const = 0;

    // The process's provider: the system's unless a test replaced it.
    static TextScaleProvider &current();
    // Replaces the process's provider; nullptr goes back to the system's.
    // The provider must outlive its use.
    static void setCurrent(TextScaleProvider *provider);
};

// On Windows the accessibility text size (Settings > Accessibility > Text
// size, 100 to 225 per cent); elsewhere 1.0, since fonts already follow the
// desktop's DPI there.
class SystemTextScaleProvider final : public TextScaleProvider {
public:
    double factor() const override;
};

} // namespace velmira
