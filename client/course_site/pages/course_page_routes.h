#pragma once

#include "course_site/models/course_content.h"
#include "course_site/models/course_summary.h"
#include "course_site/models/timeline_detail_data.h"
#include "course_site/models/timeline_item.h"
#include "course_site/models/upload_file_payload.h"
#include "course_site/pages/course_detail_page.h"
#include "course_site/pages/folder_detail_page.h"
#include "course_site/pages/timeline_detail_page.h"

#include <QObject>
#include <QString>
#include <QVariant>

#include <optional>
#include <vector>

namespace velmira {

class AppSessionController;
class NavigatorRoute;
class RootNavigator;

// How the course pages open: each pushes its page with the opener's inputs
// (kept on the page for tests). The caller waits on the route until the page
// is closed.
namespace course_page_routes {

inline const QString kTimelineDetailRoute = QStringLiteral("TimelineDetailPage");
inline const QString kCourseDetailRoute = QStringLiteral("CourseDetailPage");

// Pushes the activity detail page for `inputs.item` under the route name
// "TimelineDetailPage"; nullptr when the page could not be made.
NavigatorRoute *pushTimelineDetail(RootNavigator &navigator, TimelineDetailPageInputs inputs);
NavigatorRoute *pushFolderDetail(RootNavigator &navigator, FolderDetailPageInputs inputs);
// Under the route name "CourseDetailPage".
NavigatorRoute *pushCourseDetail(RootNavigator &navigator, CourseDetailPageInputs inputs);
// A module of a type no page of its own serves: its title, type and dates.
NavigatorRoute *pushModuleDetail(RootNavigator &navigator, const QString &courseName, const CourseModule &module);
// A course-site page in the embedded browser; `actionUrl` is the file the
// page's download and share act on (empty: the page's own URL).
NavigatorRoute *pushWebMirror(RootNavigator &navigator, AppSessionController *session, const QString &title,
                              const QString &url, bool showFileActions, const QString &actionUrl);

// The inputs a page pushed above was given (a property of its page item).
std::optional<TimelineDetailPageInputs> timelineDetailInputs(const QObject *page);
std::optional<FolderDetailPageInputs> folderDetailInputs(const QObject *page);
std::optional<CourseDetailPageInputs> courseDetailInputs(const QObject *page);

} // namespace course_page_routes
} // namespace velmira

