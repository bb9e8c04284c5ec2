#pragma once

#include "campus/models/campus_directory.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <functional>

namespace velmira {

// What the mail screens use of the campus directory service: every office
// with its mailboxes, contacts and staff (loaded once per service), a teacher
// search by query with a result limit, and closing the service's HTTP client.
// Each owner (a compose page, the avatar service) makes its own.
struct CampusDirectoryAccess {
    std::function<QCoro::Task<QList<CampusDirectoryOrganization>>()> loadOrganizations;
    std::function<QCoro::Task<QList<OfficialTeacherProfile>>(QString query, int limit)> loadTeachers;
    std::function<void()> dispose;
};

// The gateway's directory through a RemoteCampusDirectoryService of its own;
// an access whose loads fail when the service cannot be made (a bad setting).
CampusDirectoryAccess remoteCampusDirectoryAccess();

} // namespace velmira
