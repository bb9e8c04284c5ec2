#pragma once

#include <QString>
#include <QStringView>

namespace velmira {

// The plain text of a course-site HTML fragment, as the site's descriptions,
// intros and posts are shown in lists: every tag becomes one blank, every
// "&nbsp;" one blank, white space runs collapse to one blank, and the ends are
// trimmed. No other character reference is decoded, so "&amp;" stays as it is.
QString stripHtml(QStringView html);

} // namespace velmira
