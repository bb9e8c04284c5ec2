# The schedule tab: its page state (week data, geometry, preferences, week
# navigation) and its screens; a teacher's name opens the campus directory's
# profile page. QML module Velmira.Schedule.
velmira_module(schedule
  SOURCES
    timetable/pages/schedule_page.h timetable/pages/schedule_page.cpp
  LIBS Qt6::Core Qt6::Gui Qt6::Qml Qt6::Quick QCoro6::Core QCoro6::Qml velmira_core velmira_timetable velmira_session
    velmira_theme velmira_ta_courses velmira_pickers velmira_motion velmira_shell_core velmira_campus_pages
  QML_URI Velmira.Schedule
  RESOURCE_PREFIX /qt-project.org/imports
  QML_FILES
    timetable/pages/SchedulePage.qml)

# Dates run under two zones, one with daylight saving.
foreach(zone IN ITEMS "shanghai;Asia/Shanghai" "new_york;America/New_York")
  list(GET zone 0 suffix)
  list(GET zone 1 tz)
  velmira_test(tst_schedule_page_${suffix} SOURCES tests/tst_schedule_page.cpp
    LIBS velmira_schedule velmira_shell_test_support ENV TZ=${tz})
endforeach()

# The tab inside the whole main window, over the shell's session fixture.
velmira_test(tst_schedule_screens SOURCES tests/tst_schedule_screens.cpp
  LIBS velmira_shell velmira_shellplugin velmira_assistant_scopesplugin velmira_shell_coreplugin
    velmira_app_servicesplugin velmira_themeplugin ${velmira_tab_qml_plugins} velmira_shell_test_support TIMEOUT 240)

velmira_benchmark(bench_schedule SOURCES tests/bench_schedule.cpp
  LIBS velmira_schedule velmira_scheduleplugin velmira_pickersplugin velmira_motionplugin velmira_ta_coursesplugin
    velmira_shell_coreplugin velmira_themeplugin velmira_shell_test_support)
