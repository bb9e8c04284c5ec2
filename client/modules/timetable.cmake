# Timetable, exam timetable, campus clock, class-day calendar and TA course
# entries: records, page parsers and the per-user timetable cache.
velmira_module(timetable
  SOURCES
    core/format_error.h core/saturating_cast.h core/owner_key.h
    timetable/models/campus_time.h timetable/models/campus_time.cpp
    timetable/models/exam_timetable.h timetable/models/exam_timetable.cpp
    timetable/models/timetable_data.h timetable/models/timetable_data.cpp
    timetable/models/academic_calendar.h timetable/models/academic_calendar.cpp
    timetable/models/ta_course_entry.h timetable/models/ta_course_entry.cpp
    timetable/services/timetable_cache_store.h timetable/services/timetable_cache_store.cpp
  LIBS velmira_core velmira_html Qt6::Core QCoro6::Core)

velmira_test(tst_timetable_cache_store SOURCES tests/tst_timetable_cache_store.cpp
  LIBS velmira_timetable velmira_test_support)

# Everything here reads the campus clock; each test runs in two machine time
# zones (one east of UTC without daylight saving, one west with it) to show
# that nothing follows the machine's zone.
function(velmira_timetable_zoned_test name)
  cmake_parse_arguments(Z "" "" "LIBS" ${ARGN})
  velmira_test(${name}_shanghai SOURCES tests/${name}.cpp LIBS ${Z_LIBS} ENV TZ=Asia/Shanghai)
  velmira_test(${name}_new_york SOURCES tests/${name}.cpp LIBS ${Z_LIBS} ENV TZ=America/New_York)
endfunction()

velmira_timetable_zoned_test(tst_timetable_data LIBS velmira_timetable)
velmira_timetable_zoned_test(tst_exam_timetable LIBS velmira_timetable)
velmira_timetable_zoned_test(tst_academic_calendar LIBS velmira_timetable)
velmira_timetable_zoned_test(tst_ta_course_entry LIBS velmira_timetable)

velmira_benchmark(bench_timetable_parsers SOURCES tests/bench_timetable_parsers.cpp LIBS velmira_timetable)

# The home tab's next class and most relevant deadline.
velmira_module(home_overview
  SOURCES home/services/home_overview.h home/services/home_overview.cpp
  LIBS velmira_timetable velmira_course_models)

velmira_timetable_zoned_test(tst_home_overview LIBS velmira_home_overview)
