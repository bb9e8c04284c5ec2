#include "app/window_start.h"

namespace velmira {

WindowStart chooseWindowStart(const QStringList &arguments, const QString &windowArguments,
                              const QProcessEnvironment &environment, const QString &temporaryFolder)
{
    WindowStart start;
    // Every window of the process sees the same command line and
    // environment: a window opened with study documents is a study window
    // whatever they say, and the bridge belongs to the main window alone.
    start.studyDocuments = StudyWindowManager::decodeDocuments(windowArguments);
    if (!start.studyDocuments)
        start.bridge = PirraAcceptanceBridgeConfig::fromArguments(arguments, environment, temporaryFolder);
    return start;
}

} // namespace velmira
