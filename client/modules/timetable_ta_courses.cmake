# The TA course store with its revision checks and migrations.
velmira_module(ta_course_store
  SOURCES
    assistant/models/assistant_ta_course_intent.h
    timetable/services/ta_course_repository.h timetable/services/ta_course_repository.cpp
  LIBS Qt6::Core QCoro6::Core velmira_core velmira_timetable velmira_assistant_records)

velmira_timetable_zoned_test(tst_ta_course_repository LIBS velmira_ta_course_store velmira_test_support)

# The signed-in user's TA courses and their manager page; QML module
# Velmira.TaCourses.
velmira_module(ta_courses
  SOURCES
    timetable/state/ta_course_controller.h timetable/state/ta_course_controller.cpp
    timetable/pages/ta_course_manager_page.h timetable/pages/ta_course_manager_page.cpp
  LIBS Qt6::Core Qt6::Qml Qt6::Quick QCoro6::Core velmira_core velmira_session velmira_ta_course_store
    velmira_assistant_records velmira_theme velmira_pickers velmira_shell_core
  QML_URI Velmira.TaCourses
  RESOURCE_PREFIX /qt-project.org/imports
  QML_FILES
    timetable/pages/TaCourseManagerPage.qml
    timetable/pages/TaCourseEditorSheet.qml
    timetable/pages/TaCourseDialog.qml
    timetable/pages/TaCourseTextButton.qml)

velmira_test(tst_ta_course_controller SOURCES tests/tst_ta_course_controller.cpp
  LIBS velmira_ta_courses velmira_shell_test_support)

velmira_test(tst_ta_course_manager_page SOURCES tests/tst_ta_course_manager_page.cpp
  LIBS velmira_ta_courses velmira_ta_coursesplugin velmira_pickersplugin velmira_themeplugin velmira_assistant_scopes
    velmira_assistant_scopesplugin velmira_shell_coreplugin velmira_shell_test_support velmira_picker_test_support
  TIMEOUT 120)
