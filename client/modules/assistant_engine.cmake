# The assistant engine: the per-owner conversations, branches and memories
# with their synchronisation, the turn pipeline and agent loop; QML module
# Velmira.AssistantEngine.
velmira_module(assistant_engine
  SOURCES
    assistant/state/ai_assistant_controller.h assistant/state/ai_assistant_controller.cpp
    assistant/state/ai_assistant_turns.cpp
    assistant/state/ai_assistant_sync.cpp
  LIBS Qt6::Core Qt6::Qml QCoro6::Core velmira_core velmira_json_value velmira_assistant_models
    velmira_assistant_records velmira_assistant_conversation velmira_assistant_local_stores
    velmira_assistant_gateway velmira_assistant_context_builder velmira_assistant_tool_planner
    velmira_acceptance_bridge velmira_session velmira_ta_courses velmira_mail_models velmira_platform
  QML_URI Velmira.AssistantEngine)

# The acceptance bridge's runtime, which drives the engine and the window's
# assistant page from above both.
velmira_module(acceptance_runtime
  SOURCES assistant/orchestration/pirra_acceptance_runtime.h assistant/orchestration/pirra_acceptance_runtime.cpp
  LIBS Qt6::Core QCoro6::Core velmira_core velmira_json_value velmira_assistant_engine velmira_acceptance_bridge
    velmira_session)

velmira_test(tst_ai_assistant_controller SOURCES tests/tst_ai_assistant_controller.cpp
  LIBS velmira_assistant_engine velmira_acceptance_runtime velmira_shell_test_support ENV TZ=America/New_York TIMEOUT 240)
velmira_benchmark(bench_assistant_sync SOURCES tests/bench_assistant_sync.cpp
  LIBS velmira_assistant_engine velmira_test_support)
