/*
 * Wraps one RemoteCampusDirectoryService in plain callables. Each lambda holds a shared_ptr to it,
 * so the service object outlives dispose() and goes with the last copy.
 */
#include "mail/services/campus_directory_access.h"

#include "campus/services/campus_directory_service.h"

#include <memory>

namespace velmira {

namespace {

// Both are taken by value: the coroutine's frame must own them across the await.
QCoro::Task<QList<OfficialTeacherProfile>> teachersOf(std::shared_ptr<RemoteCampusDirectoryService> service,
                                                     QString query, int limit)
{
    const OfficialTeacherPage page = co_await service->loadTeachers(limit, std::move(query));
    co_return page.items;
}

} // namespace

CampusDirectoryAccess remoteCampusDirectoryAccess()
{
    std::shared_ptr<RemoteCampusDirectoryService> service;
    try {
        service = std::make_shared<RemoteCampusDirectoryService>();
    } catch (...) {
        // All three functions are empty here, and calling an empty std::function throws
        // std::bad_function_call.
        return {};
    }
    CampusDirectoryAccess access;
    access.loadOrganizations = [service] { return service->loadOrganizations(); };
    access.loadTeachers = [service](QString query, int limit) { return teachersOf(service, std::move(query), limit); };
    access.dispose = [service] { service->dispose(); };
    return access;
}

} // namespace velmira
