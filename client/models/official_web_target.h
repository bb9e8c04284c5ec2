#pragma once

#include <QString>

namespace velmira {

// The two official systems of the university that have a single-sign-on
// session of their own in the embedded browser.
enum class OfficialWebTarget {
    mis = 0,
    portal = 1,
};

// "OfficialWebTarget.mis", "OfficialWebTarget.portal".
inline QString officialWebTargetText(OfficialWebTarget target)
{
    return target == OfficialWebTarget::mis ? QStringLiteral("OfficialWebTarget.mis")
                                            : QStringLiteral("OfficialWebTarget.portal");
}

} // namespace velmira
