# The course-site tab: its deadline list rules, the course-site URL forms the
# course pages share, how the course pages it opens are pushed, and the
# page itself (QML module Velmira.Quorel).

# The browser form of course-site URLs and the deadline list's filtering,
# sorting, grouping and activity vocabulary; no screen.
velmira_module(quorel_logic
  SOURCES
    course_site/services/course_site_urls.h course_site/services/course_site_urls.cpp
    course_site/pages/quorel_timeline.h course_site/pages/quorel_timeline.cpp
  LIBS Qt6::Core Qt6::Gui velmira_core velmira_course_models)

# How the course pages are opened; QML module Velmira.CoursePageRoutes.
velmira_module(course_page_routes
  SOURCES course_site/pages/course_page_routes.h course_site/pages/course_page_routes.cpp
  LIBS Qt6::Core Qt6::Qml Qt6::Quick velmira_course_models velmira_shell_core velmira_theme velmira_course_pages
  QML_URI Velmira.CoursePageRoutes
  RESOURCE_PREFIX /qt-project.org/imports)

velmira_module(quorel
  SOURCES course_site/pages/quorel_page.h course_site/pages/quorel_page.cpp
  LIBS Qt6::Core Qt6::Gui Qt6::Qml Qt6::Quick Qt6::QuickControls2 QCoro6::Core QCoro6::Qml velmira_core
    velmira_quorel_logic velmira_session velmira_shell_core velmira_theme velmira_motion velmira_web
    velmira_course_page_routes
  QML_URI Velmira.Quorel
  RESOURCE_PREFIX /qt-project.org/imports
  QML_FILES
    course_site/pages/QuorelPage.qml
    course_site/pages/QuorelNavigation.qml
    course_site/pages/QuorelTimelineSection.qml
    course_site/pages/QuorelTimelineCard.qml
    course_site/pages/QuorelChoiceChip.qml
    course_site/pages/QuorelProgressLine.qml
    course_site/pages/QuorelHeroCard.qml
    course_site/pages/QuorelMyCoursesSection.qml
    course_site/pages/QuorelAnnouncementsSection.qml)

# What the root shell's executables link for this tab's QML (each imports
# the plugins with Q_IMPORT_QML_PLUGIN, see client/app/tab_qml_plugins.h).
set(velmira_tab_qml_plugins velmira_quorelplugin velmira_course_page_routesplugin velmira_course_pagesplugin velmira_webplugin
  velmira_motionplugin velmira_pickersplugin velmira_userplugin velmira_avatar_stageplugin
  velmira_academic_calendarplugin velmira_homeplugin velmira_campus_pagesplugin)

velmira_test(tst_quorel_urls SOURCES tests/tst_quorel_urls.cpp LIBS velmira_quorel_logic)

# The list's dates are the machine's local time: run under two zones.
velmira_test(tst_quorel_timeline_shanghai SOURCES tests/tst_quorel_timeline.cpp
  LIBS velmira_quorel_logic ENV TZ=Asia/Shanghai)
velmira_test(tst_quorel_timeline_new_york SOURCES tests/tst_quorel_timeline.cpp
  LIBS velmira_quorel_logic ENV TZ=America/New_York)

velmira_test(tst_quorel_page SOURCES tests/tst_quorel_page.cpp
  LIBS velmira_quorel ${velmira_tab_qml_plugins} velmira_themeplugin velmira_shell_coreplugin velmira_app_servicesplugin
    velmira_assistant_scopesplugin velmira_shell_test_support
  TIMEOUT 180)

velmira_benchmark(bench_quorel_timeline SOURCES tests/bench_quorel_timeline.cpp LIBS velmira_quorel_logic)

# The site pages with the real engine, under the test script's X server.
velmira_test(tst_quorel_site_pages SOURCES tests/tst_quorel_site_pages.cpp
  LIBS velmira_quorel ${velmira_tab_qml_plugins} velmira_themeplugin velmira_shell_coreplugin velmira_app_servicesplugin
    velmira_assistant_scopesplugin velmira_shell_test_support Qt6::Quick Qt6::WebEngineQuick
  ENV QT_QPA_PLATFORM=xcb QTWEBENGINE_DISABLE_SANDBOX=1
  TIMEOUT 300)
