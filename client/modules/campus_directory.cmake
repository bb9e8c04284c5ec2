# The campus directory's records and its name search (pinyin through ICU's
# transliterators), as the mail screens and the directory pages use them.
pkg_check_modules(VELMIRA_ICU REQUIRED IMPORTED_TARGET icu-i18n icu-uc)

velmira_module(campus_directory
  SOURCES
    campus/models/campus_directory.h campus/models/campus_directory.cpp
    campus/models/directory_search.h campus/models/directory_search.cpp
  LIBS Qt6::Core velmira_core velmira_json_value PkgConfig::VELMIRA_ICU)

# The gateway's directory client with the shipped organisation document.
velmira_module(campus_directory_service
  SOURCES campus/services/campus_directory_service.h campus/services/campus_directory_service.cpp
  LIBS Qt6::Core Qt6::Network QCoro6::Core velmira_core velmira_json_value velmira_config velmira_services_base
    velmira_usage_sync velmira_campus_directory)
qt_add_resources(velmira_campus_directory_service velmira_campus_directory_data
  PREFIX /velmira
  BASE assets
  FILES assets/server/app/data/zuvi_directory.json)

velmira_test(tst_campus_directory SOURCES tests/tst_campus_directory.cpp
  LIBS velmira_campus_directory_service velmira_fake_gateway)

# The campus screens: the directory page with its organisation view, the
# teacher profile page with the hand-offs other screens use (the teacher
# lookup by name, compose, links, telephone), and the campus navigation page
# with the student's places and the map bridge. QML module Velmira.Campus.
velmira_module(campus_pages
  SOURCES
    campus/pages/campus_directory_page.h campus/pages/campus_directory_page.cpp
    campus/pages/official_teacher_detail_page.h campus/pages/official_teacher_detail_page.cpp
    campus/models/campus_place.h campus/models/campus_place.cpp
    campus/services/campus_user_place_store.h campus/services/campus_user_place_store.cpp
    campus/pages/campus_navigation_page.h campus/pages/campus_navigation_page.cpp
    campus/pages/teacher_reviews_section.h campus/pages/teacher_reviews_section.cpp
  LIBS Qt6::Core Qt6::Gui Qt6::Qml Qt6::Quick Qt6::Concurrent QCoro6::Core QCoro6::Qml velmira_core
    velmira_campus_directory_service velmira_mail_screens velmira_mail_engine velmira_mail_avatars velmira_session
    velmira_official_url_policy velmira_external_opener velmira_theme velmira_pickers velmira_shell_core velmira_services_base
    velmira_web velmira_assistant_records velmira_teacher_reviews velmira_text_input velmira_motion
  QML_URI Velmira.Campus
  RESOURCE_PREFIX /qt-project.org/imports
  QML_FILES
    campus/pages/CampusDirectoryPage.qml
    campus/pages/CampusOrganizationTile.qml
    campus/pages/CampusOrganizationList.qml
    campus/pages/CampusOrganizationView.qml
    campus/pages/CampusOrganizationPage.qml
    campus/pages/CampusBadge.qml
    campus/pages/CampusContactChip.qml
    campus/pages/CampusTeacherCard.qml
    campus/pages/TeacherPortrait.qml
    campus/pages/OfficialTeacherDetailPage.qml
    campus/pages/CampusNavigationPage.qml
    campus/pages/CampusUserPlaceEditor.qml
    campus/pages/CampusUserPlaceDeleteDialog.qml
    campus/pages/ReviewStars.qml
    campus/pages/ReviewScale.qml
    campus/pages/TeacherReviewsSection.qml
    campus/pages/TeacherReviewRow.qml
    campus/pages/TeacherReviewEditor.qml)

velmira_test(tst_campus_pages SOURCES tests/tst_campus_pages.cpp
  LIBS velmira_campus_pages velmira_campus_pagesplugin velmira_themeplugin velmira_shell_coreplugin
    velmira_app_servicesplugin velmira_pickersplugin velmira_text_inputplugin velmira_motionplugin velmira_shell_test_support
  TIMEOUT 120)
velmira_test(tst_campus_navigation SOURCES tests/tst_campus_navigation.cpp
  LIBS velmira_campus_pages velmira_campus_pagesplugin velmira_themeplugin velmira_shell_coreplugin
    velmira_app_servicesplugin velmira_pickersplugin velmira_webplugin velmira_assistant_scopesplugin velmira_text_inputplugin velmira_motionplugin
    velmira_test_support)
# Suspension ends are shown in local time.
velmira_test(tst_teacher_reviews_section SOURCES tests/tst_teacher_reviews_section.cpp
  LIBS velmira_campus_pages velmira_campus_pagesplugin velmira_themeplugin velmira_shell_coreplugin
    velmira_app_servicesplugin velmira_pickersplugin velmira_text_inputplugin velmira_motionplugin velmira_shell_test_support
  ENV TZ=Asia/Shanghai TIMEOUT 120)
# The map page in the real engine: under the test script's X server, with a
# throw-away HOME that holds the test CA.
velmira_test(tst_campus_map SOURCES tests/tst_campus_map.cpp
  LIBS velmira_campus_pages velmira_campus_pagesplugin velmira_themeplugin velmira_shell_coreplugin
    velmira_app_servicesplugin velmira_pickersplugin velmira_webplugin velmira_assistant_scopesplugin
    velmira_text_inputplugin velmira_motionplugin velmira_fake_gateway velmira_test_support Qt6::WebEngineQuick
  ENV QT_QPA_PLATFORM=xcb QTWEBENGINE_DISABLE_SANDBOX=1
  TIMEOUT 180)
velmira_benchmark(bench_campus_directory SOURCES tests/bench_campus_directory.cpp LIBS velmira_campus_pages)
