# The course pages: an activity's detail with assignment submission and forum
# discussions, and a folder with its files; QML module Velmira.CoursePages.
velmira_module(course_pages
  SOURCES course_site/pages/timeline_detail_page.h course_site/pages/timeline_detail_page.cpp course_site/pages/folder_detail_page.h course_site/pages/folder_detail_page.cpp
    course_site/pages/course_download_plan.h course_site/pages/course_download_plan.cpp
    course_site/pages/course_detail_page.h course_site/pages/course_detail_page.cpp
  LIBS Qt6::Core Qt6::Gui Qt6::Qml Qt6::Quick Qt6::QuickControls2 QCoro6::Core velmira_core velmira_course_models
    velmira_session velmira_assistant_records velmira_pickers velmira_shell_core velmira_theme velmira_moodle
    velmira_quorel_logic velmira_services_base velmira_native_channels velmira_course_archive
    velmira_course_page_routes velmira_assistant_resource_library velmira_assistant_scopes
  QML_URI Velmira.CoursePages
  RESOURCE_PREFIX /qt-project.org/imports
  QML_FILES
    course_site/pages/TimelineDetailPage.qml
    course_site/pages/ForumDiscussionPage.qml
    course_site/pages/FolderDetailPage.qml
    course_site/pages/CourseDetailPage.qml
    course_site/pages/CourseModuleDetailPage.qml
    course_site/pages/CourseFileSelectionDialog.qml
    course_site/pages/CourseDownloadConfirmationDialog.qml)

# Dates are the device's local time: the texts are checked in two zones.
velmira_test(tst_activity_detail_texts_shanghai SOURCES tests/tst_activity_detail_texts.cpp
  LIBS velmira_course_pages ENV TZ=Asia/Shanghai)
velmira_test(tst_activity_detail_texts_new_york SOURCES tests/tst_activity_detail_texts.cpp
  LIBS velmira_course_pages ENV TZ=America/New_York)

velmira_test(tst_timeline_detail_page SOURCES tests/tst_timeline_detail_page.cpp
  LIBS velmira_course_pages velmira_course_pagesplugin velmira_course_page_routes velmira_course_page_routesplugin velmira_webplugin velmira_pickersplugin velmira_themeplugin
    velmira_shell_coreplugin velmira_app_servicesplugin velmira_assistant_scopes velmira_assistant_scopesplugin
    velmira_motionplugin velmira_shell_test_support velmira_picker_test_support
  TIMEOUT 180)

# The description shows in the real engine, under the test script's X server.
velmira_test(tst_folder_detail_page SOURCES tests/tst_folder_detail_page.cpp
  LIBS velmira_course_pages velmira_course_pagesplugin velmira_course_page_routes velmira_course_page_routesplugin
    velmira_webplugin velmira_pickersplugin velmira_themeplugin velmira_shell_coreplugin velmira_app_servicesplugin
    velmira_assistant_scopes velmira_assistant_scopesplugin velmira_motionplugin velmira_shell_test_support
    Qt6::WebEngineQuick
  ENV QT_QPA_PLATFORM=xcb QTWEBENGINE_DISABLE_SANDBOX=1 TZ=Asia/Shanghai
  TIMEOUT 180)

velmira_test(tst_course_download_plan SOURCES tests/tst_course_download_plan.cpp LIBS velmira_course_pages)

velmira_test(tst_course_detail_page SOURCES tests/tst_course_detail_page.cpp
  LIBS velmira_course_pages velmira_course_pagesplugin velmira_course_page_routes velmira_course_page_routesplugin
    velmira_webplugin velmira_pickersplugin velmira_themeplugin velmira_shell_coreplugin velmira_app_servicesplugin
    velmira_assistant_scopes velmira_assistant_scopesplugin velmira_motionplugin velmira_shell_test_support
  ENV TZ=Asia/Shanghai
  TIMEOUT 180)
velmira_benchmark(bench_course_download_plan SOURCES tests/bench_course_download_plan.cpp LIBS velmira_course_pages)
