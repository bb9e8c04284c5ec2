#pragma once

#include <QDateTime>

#include <functional>
#include <optional>

namespace velmira {

// Qt Positioning's default source, in a library of its own that the location
// source loads on the first position request: linking Qt Positioning into the
// program costs every start, also for users who never ask where they are.

struct PositionFix {
    double latitude = 0;
    double longitude = 0;
    double accuracyMeters = -1; // negative when the source reports none
    QDateTime timestamp;
};

class PositionProvider {
public:
    // Called once, on the requesting thread: the fix, or none and whether
    // the system refused access.
    using Done = std::function<void(std::optional<PositionFix> fix, bool accessRefused)>;

    virtual ~PositionProvider() = default;
    virtual bool hasSource() = 0;
    // Asks the default source for one position; false, and `done` is never
    // called, when there is no source.
    virtual bool requestPosition(Done done) = 0;
};

} // namespace velmira

// The one symbol the position library exports: a provider owned by the caller.
extern "C" {
using VelmiraPositionProviderEntry = velmira::PositionProvider *(*)();
}
