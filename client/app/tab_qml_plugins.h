#pragma once

// The QML modules the root shell's tab pages import. Every executable that
// shows the shell includes this once, at file scope, beside its other
// Q_IMPORT_QML_PLUGIN lines.
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Velmira_MotionPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_PickersPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_WebPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_CoursePageRoutesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_CoursePagesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_QuorelPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_UserPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AvatarStagePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AcademicCalendarPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_HomePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_TextInputPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_CampusPlugin)
