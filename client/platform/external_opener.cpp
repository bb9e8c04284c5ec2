/*
 * Passes URLs to the desktop's default handlers through one shared, stateless opener created on
 * first use.
 */
#include "platform/external_opener.h"

#include <QDesktopServices>

namespace velmira {

bool DesktopExternalOpener::openUrl(const QUrl &url)
{
    return QDesktopServices::openUrl(url);
}

DesktopExternalOpener &DesktopExternalOpener::instance()
{
    static DesktopExternalOpener opener;
    return opener;
}

} // namespace velmira
