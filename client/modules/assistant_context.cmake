if(NOT TARGET Qt6::Positioning)
  find_package(Qt6 REQUIRED COMPONENTS Positioning)
endif()

# The assistant's context on the device: the local tool planner.
velmira_module(assistant_tool_planner
  SOURCES assistant/services/assistant_tool_planner.h assistant/services/assistant_tool_planner.cpp
  LIBS Qt6::Core velmira_core velmira_html velmira_assistant_models)

velmira_test(tst_assistant_tool_planner SOURCES tests/tst_assistant_tool_planner.cpp
  LIBS velmira_assistant_tool_planner)

# The context builder over the session, the TA courses and the page contexts,
# with its course-site loaders and the agent's client tools over them.
velmira_module(assistant_context_builder
  SOURCES assistant/state/assistant_context_builder.h assistant/state/assistant_context_builder.cpp
    assistant/state/assistant_course_site_loaders.cpp
    assistant/state/assistant_context_tools.h assistant/state/assistant_context_tools.cpp
    platform/location_source.h platform/location_source.cpp platform/position_provider.h
  LIBS Qt6::Core QCoro6::Core velmira_core velmira_platform velmira_html velmira_assistant_models
    velmira_assistant_records velmira_session velmira_ta_courses velmira_timetable velmira_course_models
    velmira_services_base velmira_config velmira_academic_calendar_documents)
# Qt Positioning, loaded on the first position request.
velmira_loadable_library(velmira_location_bridge SOURCES platform/location_bridge.cpp
  LIBS Qt6::Core Qt6::Positioning)

# "Today" is a campus date: run in the campus zone and far from it.
foreach(zone shanghai:Asia/Shanghai new_york:America/New_York)
  string(REPLACE ":" ";" parts "${zone}")
  list(GET parts 0 suffix)
  list(GET parts 1 tz)
  velmira_test(tst_assistant_context_builder_${suffix} SOURCES tests/tst_assistant_context_builder.cpp
    LIBS velmira_assistant_context_builder velmira_shell_test_support ENV TZ=${tz})
endforeach()

velmira_benchmark(bench_assistant_catalog SOURCES tests/bench_assistant_catalog.cpp
  LIBS velmira_assistant_context_builder)
