# The main window: program entry and application object, the entry, login
# and root-shell screens, the navigation coordinator, the platform's
# lifecycle and multi-window layers, and the stand-ins for areas that are not
# built yet.

# The window layer: the application lifecycle and this process's windows,
# each with its own QML engine.
velmira_module(shell_platform
  SOURCES
    platform/app_lifecycle.h platform/app_lifecycle.cpp
    platform/multi_window.h platform/multi_window.cpp
  LIBS Qt6::Core Qt6::Gui Qt6::Qml Qt6::Quick QCoro6::Core velmira_core)

# The page stack of the main window and the root shell's controller; QML
# module Velmira.ShellCore.
velmira_module(shell_core
  SOURCES
    widgets/root_navigator.h widgets/root_navigator.cpp
    state/root_shell_controller.h state/root_shell_controller.cpp
  LIBS Qt6::Core Qt6::Qml Qt6::Quick QCoro6::Core velmira_core
  QML_URI Velmira.ShellCore)

# Stand-ins for the assistant engine and screens, the study workspace, the TA
# courses, the mail intents and radar, the avatar runtime and the acceptance
# bridge, until their areas are built; QML module Velmira.StandIns.
velmira_module(shell_standins
  SOURCES
    services/pirra_acceptance_bridge_config.h services/pirra_acceptance_bridge_config.cpp
    standins/assistant_standins.h standins/assistant_standins.cpp
    standins/study_window_standins.h standins/study_window_standins.cpp
    standins/neighbour_standins.h standins/neighbour_standins.cpp
    standins/acceptance_bridge_standin.h standins/acceptance_bridge_standin.cpp
  LIBS Qt6::Core Qt6::Qml Qt6::Quick QCoro6::Core velmira_core velmira_theme velmira_timetable
    velmira_assistant_models velmira_assistant_records velmira_shell_platform velmira_shell_core
  QML_URI Velmira.StandIns
  QML_FILES
    standins/StandInTabPage.qml
    standins/QuorelPageStandIn.qml
    standins/OfficialWebPageStandIn.qml
    standins/AiAssistantPageStandIn.qml
    standins/AiAssistantOverlayStandIn.qml
    standins/StudyWindowStandIn.qml)

# Which application a starting window runs.
velmira_module(shell_entry
  SOURCES app/window_start.h app/window_start.cpp
  LIBS Qt6::Core velmira_shell_standins)

velmira_test(tst_root_shell_controller SOURCES tests/tst_root_shell_controller.cpp
  LIBS velmira_shell_core velmira_test_support)
velmira_test(tst_window_start SOURCES tests/tst_window_start.cpp
  LIBS velmira_shell_entry velmira_test_support)
