#pragma once

#include "models/course_content.h"
#include "models/course_summary.h"
#include "models/timeline_detail_data.h"
#include "models/timeline_item.h"
#include "models/upload_file_payload.h"
#include "pages/timeline_detail_page.h"

#include <QObject>
#include <QString>
#include <QVariant>

#include <optional>
#include <vector>

namespace velmira {

class AppSessionController;
class NavigatorRoute;
class RootNavigator;

struct FolderDetailPageInputs {
    AppSessionController *controller = nullptr;
    CourseSummary course;
    CourseModule module;
};

// How the course pages open. The folder page is still a stand-in: a title bar
// (the module's name) and a back action that keeps its inputs. The caller
// waits on the route until the page is closed.
namespace course_page_routes {

inline const QString kTimelineDetailRoute = QStringLiteral("TimelineDetailPage");

// Pushes the activity detail page for `inputs.item` under the route name
// "TimelineDetailPage"; nullptr when the page could not be made.
NavigatorRoute *pushTimelineDetail(RootNavigator &navigator, TimelineDetailPageInputs inputs);
NavigatorRoute *pushFolderDetail(RootNavigator &navigator, FolderDetailPageInputs inputs);

// The inputs a page pushed above was given (a property of its page item).
std::optional<TimelineDetailPageInputs> timelineDetailInputs(const QObject *page);
std::optional<FolderDetailPageInputs> folderDetailInputs(const QObject *page);

} // namespace course_page_routes
} // namespace velmira

Q_DECLARE_METATYPE(velmira::FolderDetailPageInputs)
