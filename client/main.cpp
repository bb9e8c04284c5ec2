#include "app/program_entry.h"

#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AppServicesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ShellCorePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_StandInsPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ShellPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_UserPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AvatarStagePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_MotionPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_PickersPlugin)

int main(int argc, char *argv[])
{
    return velmira::runProgram(argc, argv);
}
