# The schedule tab: its page state (week data, geometry, preferences, week
# navigation) and its screens, with the stand-in of the campus directory's
# teacher lookup until that area is built. QML module Velmira.Schedule.
velmira_module(schedule
  SOURCES
    pages/schedule_page.h pages/schedule_page.cpp
    standins/teacher_directory_standin.h standins/teacher_directory_standin.cpp
  LIBS Qt6::Core Qt6::Gui Qt6::Qml Qt6::Quick QCoro6::Core QCoro6::Qml velmira_core velmira_timetable velmira_session
    velmira_theme velmira_ta_courses velmira_pickers velmira_motion velmira_shell_core
  QML_URI Velmira.Schedule
  RESOURCE_PREFIX /qt-project.org/imports
  QML_FILES
    pages/SchedulePage.qml)

# Dates run under two zones, one with daylight saving.
foreach(zone IN ITEMS "shanghai;Asia/Shanghai" "new_york;America/New_York")
  list(GET zone 0 suffix)
  list(GET zone 1 tz)
  velmira_test(tst_schedule_page_${suffix} SOURCES tests/tst_schedule_page.cpp
    LIBS velmira_schedule velmira_shell_test_support ENV TZ=${tz})
endforeach()
