#pragma once

#include "assistant/models/assistant_action.h"
#include "course_site/models/course_content.h"

#include <QString>

#include <vector>

namespace velmira::course_download {

constexpr int kMaxFiles = 100;
constexpr qint64 kMaxKnownBytes = 536'870'912;

// One downloadable course file; its normalised URL is its identity.
struct File {
    QString url;
    QString fileName;
    QString sectionName;
    QString moduleTitle;
    qint64 knownSize = 0;
};

struct Plan {
    std::vector<File> files;
    int ignored = 0;
    int duplicates = 0;
    int omitted = 0;
};

// The file URL in the form the download uses (site origin only, the browser
// path, no login token, "forcedownload=1", no fragment), or empty when it is
// not fit for it. The query is rebuilt from its encoded items, so the
// normalised text is the file's identity.
QString normalizedFileUrl(const QString &url, const QString &baseUrl);
Plan buildPlan(const std::vector<CourseContentSection> &sections, const QString &baseUrl);
// The lower-cased text after the last dot; empty without one or when it ends the name.
QString fileExtension(const QString &fileName);
bool matchesScope(const File &file, AssistantCourseFileScope scope);
QString scopeLabel(AssistantCourseFileScope scope);
QString categoryLabel(const QString &fileName);
// The preselection: the scope's files in plan order, at most 100, skipping
// any known size that would pass 512 MiB.
std::vector<File> defaultSelection(const Plan &plan, AssistantCourseFileScope scope);
std::vector<File> boundedSafeSelection(const std::vector<File> &candidates);

} // namespace velmira::course_download
