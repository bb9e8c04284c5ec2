#pragma once

#include "assistant/models/assistant_context_payload.h"

#include <QString>
#include <QStringList>
#include <QStringView>

namespace velmira {

// Which context sources a question needs, decided on the device from the
// question's words alone.
struct AssistantToolPlan {
    AssistantContextSourceSet sources;
    // The question asks where the user is now; only then may the location be read.
    bool locationRequested = false;
};

class AssistantToolPlanner {
public:
    // Sources outside `allowed` are never planned, except the current
    // location, which a location word always adds.
    static AssistantToolPlan plan(QStringView question, const AssistantContextSourceSet &allowed);

    // True when `text` contains at least one of `words` as a plain substring.
    static bool containsAny(QStringView text, const QStringList &words);
};

} // namespace velmira
