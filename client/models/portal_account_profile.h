#pragma once

#include "core/json_value.h"

#include <QString>
#include <QtGlobal>

#include <optional>

namespace velmira {

// The student's account profile as the university portal reports it. Lives
// in memory only. Every text is trimmed and empty when the portal gave
// nothing usable.
struct PortalAccountProfile {
    // The portal puts the person's name here.
    QString username;
    QString jobs;
    QString subcompanyName;
    QString departmentName;
    // The avatar reference, resolved against the portal by its client.
    QString icon;
    QString college;
    QString studentLevel;
    QString gender;
    QString dormitory;
    std::optional<qint64> userId;

    // One entry of the portal's account list. The portal's answers are
    // loosely shaped: members of the wrong type read as empty, never fail.
    static PortalAccountProfile fromPortalJson(const JsonValue &entry);

    // A copy with college, gender and student level taken from the resource
    // card answer wherever the card has a value; `card` is the whole decoded
    // answer, searched depth-first in member order.
    PortalAccountProfile mergeResourceCardJson(const JsonValue &card) const;

    // The avatar reference and the user id do not count.
    bool isEmpty() const;
    // The department, else the sub-company (possibly empty).
    QString majorName() const;

    friend bool operator==(const PortalAccountProfile &, const PortalAccountProfile &) = default;
};

} // namespace velmira
