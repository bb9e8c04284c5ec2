# The assistant's context on the device: the local tool planner.
velmira_module(assistant_tool_planner
  SOURCES services/assistant_tool_planner.h services/assistant_tool_planner.cpp
  LIBS Qt6::Core velmira_core velmira_html velmira_assistant_models)

velmira_test(tst_assistant_tool_planner SOURCES tests/tst_assistant_tool_planner.cpp
  LIBS velmira_assistant_tool_planner)
