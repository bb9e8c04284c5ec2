#include "app/program_entry.h"

#include "app/window_start.h"
#include "platform/known_folders.h"
#include "platform/multi_window.h"
#include "standins/neighbour_standins.h"

#include <QDir>
#include <QPointer>

namespace velmira {

QCoro::Task<> startWindow(AppWindow &window, QStringList arguments, ProgramContext context)
{
    const WindowStart start =
        chooseWindowStart(arguments, window.arguments(), context.environment, context.temporaryFolder);
    if (start.studyDocuments) {
        window.adopt(new StudyWindowApp(window, *start.studyDocuments));
        co_return;
    }
    QPointer<AppWindow> guard(&window);
    co_await StudentAvatarRiveRuntime::initialize();
    if (!guard || guard->isClosed())
        co_return;
    ZuviApp::Dependencies dependencies = context.appDependencies;
    if (!dependencies.preferences)
        dependencies.preferences = context.preferences;
    auto *app = new ZuviApp(start.bridge, std::move(dependencies));
    guard->adopt(app);
    app->start();
    if (app->build(*guard))
        guard->show();
}

QString programPreferencesPath()
{
    return QDir(SystemKnownFolders::instance().applicationSupport()).filePath(QStringLiteral("preferences.json"));
}

} // namespace velmira
