// The program's entry: what every window it starts is given, and how it starts.
#pragma once

#include "app/zuvi_app.h"

#ifndef Q_MOC_RUN
#include <QCoro/QCoroTask>
#endif
#include <QCommandLineOption>
#include <QList>
#include <QProcessEnvironment>
#include <QStringList>

#include <functional>

namespace velmira {

class AppWindow;
class PreferenceStore;

// What the program's entry gives every window it starts.
struct ProgramContext {
    PreferenceStore *preferences = nullptr;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The folder of the default discovery file; empty: the system's.
    QString temporaryFolder;
    // Passed to the main application; tests replace parts of it.
    ZuviApp::Dependencies appDependencies;
};

// Starts the application of one window: a study window for study-window
// arguments, otherwise, once the
// avatar runtime started (or failed to), the main application, which is
// started, built into the window and shown. The application belongs to the
// window and goes with it.
QCoro::Task<> startWindow(AppWindow &window, QStringList arguments, ProgramContext context);

// Whether the windows will be drawn with OpenGL, from the platform and the
// scene graph the environment and the command line choose; decided before
// the application object exists.
bool windowsRenderWithOpenGL(int argc, char **argv);

// The preference file of the program, in the application's configuration
// folder.
QString programPreferencesPath();
// Where earlier versions kept it (the application's data folder); moved to
// programPreferencesPath() at the first start that finds it there.
QString legacyProgramPreferencesPath();

// What a run of the program may change before its main window starts.
struct ProgramOptions {
    // Called once the application object exists; benchmarks start the
    // program with their own peers and preferences this way.
    std::function<void(ProgramContext &)> prepare;
    // Options of a caller's own program (a benchmark's probe) that the
    // command line may carry beside the program's.
    QList<QCommandLineOption> extraOptions;
};

// The program: sets the application up, opens the main window and runs
// until it closes; returns the exit code.
int runProgram(int &argc, char **argv, const ProgramOptions &options = {});

} // namespace velmira
