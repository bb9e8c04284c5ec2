#pragma once

#include "course_site/models/course_content.h"

#include <QString>

namespace velmira::course_site_urls {

// The page of a course module on the course site: its own URL when it has
// one, else the site path "/mod/<type>/view.php?id=<id>" (resolved against
// the site by whoever shows it).
QString moduleViewUrl(const CourseModule &module);

// The form of a course-site file URL that a browser session can open: the
// first "/webservice/pluginfile.php" of the path becomes "/pluginfile.php"
// and the "token" parameter goes, with no query left when nothing else
// remains. A text that does not parse as a URL comes back unchanged.
QString browserFileUrl(const QString &absoluteUrl);

// A site-relative file URL made absolute under `baseUrl`; absolute http(s)
// URLs stay as they are.
QString absoluteFileUrl(const QString &fileUrl, const QString &baseUrl);

// The browser URL of the module's first file with a URL, or the module's
// view URL when no file has one.
QString resourceActionUrl(const CourseModule &module, const QString &baseUrl);

} // namespace velmira::course_site_urls
