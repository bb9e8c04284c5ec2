# Scrolling and motion pieces that Qt 6.4 lacks and several tabs share: the
# user's reduced-motion request and pull-to-refresh on a Flickable. QML module
# Velmira.Motion.
velmira_module(motion
  SOURCES
    platform/reduced_motion.h platform/reduced_motion.cpp
    widgets/zuvi_reduced_motion.h
  LIBS Qt6::Core Qt6::Qml Qt6::Quick velmira_theme
  QML_URI Velmira.Motion
  RESOURCE_PREFIX /qt-project.org/imports
  QML_FILES
    widgets/ZuviPullToRefresh.qml)

if(VELMIRA_BUILD_TESTS)
  add_library(velmira_motion_test_support INTERFACE)
  target_sources(velmira_motion_test_support INTERFACE
    "${PROJECT_SOURCE_DIR}/tests/support/fake_reduced_motion.h")
  target_include_directories(velmira_motion_test_support INTERFACE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(velmira_motion_test_support INTERFACE velmira_motion)
endif()

velmira_test(tst_pull_to_refresh SOURCES tests/tst_pull_to_refresh.cpp
  LIBS velmira_motion velmira_motionplugin velmira_motion_test_support velmira_themeplugin velmira_test_support
    Qt6::Quick)
