# Services of the main window around the shell: the update check with its
# prompt, the app lock with its gate, and the home-screen widget snapshot with
# the live-activity preferences. QML module Velmira.AppServices.

# The installed version and build number come from the project version: a
# fourth component is the build number, else the VELMIRA_BUILD_NUMBER setting.
set(VELMIRA_BUILD_NUMBER "1" CACHE STRING "Build number of the client when the project version has no fourth component")
if(NOT "${PROJECT_VERSION_TWEAK}" STREQUAL "")
  set(velmira_app_version "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}")
  set(velmira_app_build_number "${PROJECT_VERSION_TWEAK}")
else()
  set(velmira_app_version "${PROJECT_VERSION}")
  set(velmira_app_build_number "${VELMIRA_BUILD_NUMBER}")
endif()

velmira_module(app_services
  SOURCES
    models/app_update.h models/app_update.cpp
    services/app_version_service.h services/app_version_service.cpp
    state/app_update_controller.h state/app_update_controller.cpp
    widgets/app_update_prompt.h widgets/app_update_prompt.cpp
    platform/app_lock_authenticator.h platform/app_lock_authenticator.cpp
    state/app_protection_controller.h state/app_protection_controller.cpp
    widgets/app_protection_gate.h widgets/app_protection_gate.cpp
    models/widget_snapshot.h models/widget_snapshot.cpp
    services/widget_snapshot_service.h services/widget_snapshot_service.cpp
    state/live_activity_preference_controller.h state/live_activity_preference_controller.cpp
  LIBS Qt6::Core Qt6::Network Qt6::Qml Qt6::Quick QCoro6::Core QCoro6::Qml
    velmira_core velmira_config velmira_json_value velmira_services_base velmira_theme
    velmira_timetable velmira_course_models
  QML_URI Velmira.AppServices
  RESOURCE_PREFIX /qt-project.org/imports
  QML_FILES
    widgets/AppActionButton.qml
    widgets/AppUpdatePrompt.qml
    widgets/AppProtectionGate.qml
    widgets/AppProtectionLockScreen.qml)

if(TARGET velmira_app_services)
  target_compile_definitions(velmira_app_services PRIVATE
    VELMIRA_APP_VERSION="${velmira_app_version}"
    VELMIRA_APP_BUILD_NUMBER="${velmira_app_build_number}"
    VELMIRA_APP_NAME="Velmira"
    VELMIRA_APP_PACKAGE_NAME="${PROJECT_NAME}")
endif()

velmira_test(tst_app_update SOURCES tests/tst_app_update.cpp LIBS velmira_app_services velmira_test_support)
velmira_test(tst_app_update_controller SOURCES tests/tst_app_update_controller.cpp
  LIBS velmira_app_services velmira_test_support)
velmira_test(tst_app_update_prompt SOURCES tests/tst_app_update_prompt.cpp
  LIBS velmira_app_services velmira_app_servicesplugin velmira_themeplugin velmira_test_support Qt6::Quick)
velmira_test(tst_app_protection SOURCES tests/tst_app_protection.cpp
  LIBS velmira_app_services velmira_app_servicesplugin velmira_themeplugin velmira_test_support Qt6::Quick)
# The snapshot reads the campus clock: run it east of UTC without daylight
# saving and west of it with, so that a slip into the machine's zone shows.
velmira_test(tst_widget_snapshot_shanghai SOURCES tests/tst_widget_snapshot.cpp
  LIBS velmira_app_services velmira_test_support ENV TZ=Asia/Shanghai)
velmira_test(tst_widget_snapshot_new_york SOURCES tests/tst_widget_snapshot.cpp
  LIBS velmira_app_services velmira_test_support ENV TZ=America/New_York)
velmira_test(tst_live_activity_preferences SOURCES tests/tst_live_activity_preferences.cpp
  LIBS velmira_app_services velmira_test_support)
