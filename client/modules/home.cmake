# The home tab: the date, the next class and deadline, the quick-access
# tiles and the study panel. QML module Velmira.Home.

velmira_module(home
  SOURCES home/pages/home_page.h home/pages/home_page.cpp
  LIBS Qt6::Core Qt6::Gui Qt6::Qml Qt6::Quick Qt6::QuickControls2 QCoro6::Core QCoro6::Qml velmira_core
    velmira_config velmira_session velmira_timetable velmira_theme velmira_motion velmira_shell velmira_shell_core
    velmira_assistant_scopes velmira_course_page_routes velmira_official_url_policy velmira_user
    velmira_study_models velmira_study_windows velmira_home_overview
  QML_URI Velmira.Home
  RESOURCE_PREFIX /qt-project.org/imports
  QML_FILES
    home/pages/HomePage.qml
    home/pages/HomeOverviewCard.qml
    home/pages/HomeQuickAccessPanel.qml
    home/pages/HomeStudyPanel.qml)

set(velmira_home_test_plugins velmira_homeplugin velmira_themeplugin velmira_motionplugin velmira_shell_coreplugin
  velmira_assistant_scopesplugin velmira_app_servicesplugin velmira_webplugin velmira_pickersplugin
  velmira_academic_calendarplugin velmira_course_pagesplugin velmira_course_page_routesplugin velmira_userplugin
  velmira_avatar_stageplugin velmira_campus_pagesplugin)

# Due times and dates are the device's: the rules are checked in two zones.
velmira_test(tst_home_rules_shanghai SOURCES tests/tst_home_rules.cpp
  LIBS velmira_home velmira_shell_test_support ENV TZ=Asia/Shanghai)
velmira_test(tst_home_rules_new_york SOURCES tests/tst_home_rules.cpp
  LIBS velmira_home velmira_shell_test_support ENV TZ=America/New_York)

velmira_test(tst_home_page SOURCES tests/tst_home_page.cpp
  LIBS velmira_home ${velmira_home_test_plugins} velmira_shell_test_support velmira_picker_test_support
  ENV TZ=Asia/Shanghai
  TIMEOUT 180)

# The tiles whose pages hold web views (the campus map and the wall): the
# real engine under the test script's X server.
velmira_test(tst_home_page_engine SOURCES tests/tst_home_page.cpp
  LIBS velmira_home ${velmira_home_test_plugins} velmira_shell_test_support velmira_picker_test_support
    Qt6::WebEngineQuick
  ENV TZ=Asia/Shanghai QT_QPA_PLATFORM=xcb QTWEBENGINE_DISABLE_SANDBOX=1
  ARGS webViewTilesOpenTheirPages
  TIMEOUT 180)
if(TARGET tst_home_page_engine)
  target_compile_definitions(tst_home_page_engine PRIVATE VELMIRA_HOME_PAGE_ENGINE)
endif()
