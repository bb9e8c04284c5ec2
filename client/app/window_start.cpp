#include "app/window_start.h"

namespace velmira {

WindowStart chooseWindowStart(const QStringList &arguments, const QString &windowArguments,
                              const QProcessEnvironment &environment, const QString &temporaryFolder)
{
    WindowStart start;
    start.bridge = PirraAcceptanceBridgeConfig::fromArguments(arguments, environment, temporaryFolder);
    if (!start.bridge)
        start.studyDocuments = StudyWindowManager::decodeDocuments(windowArguments);
    return start;
}

} // namespace velmira
