# The TA course store with its revision checks and migrations.
velmira_module(ta_course_store
  SOURCES services/ta_course_repository.h services/ta_course_repository.cpp
  LIBS Qt6::Core QCoro6::Core velmira_core velmira_timetable velmira_assistant_records)

velmira_timetable_zoned_test(tst_ta_course_repository LIBS velmira_ta_course_store velmira_test_support)
