# A JSON value that keeps integers and fractions apart, for readers that must
# refuse "3.0" where an integer is due (QJsonValue cannot tell them apart).
velmira_module(json_value
  SOURCES core/json_value.h core/json_value.cpp
  LIBS Qt6::Core velmira_core)

# The assistant's wire records: actions, the context payload, the gateway's
# replies and requests, with the strict readers they share.
velmira_module(assistant_models
  SOURCES
    assistant/models/assistant_models.h
    assistant/models/assistant_wire_readers.h assistant/models/assistant_wire_readers.cpp
    assistant/models/assistant_input_attachment.h assistant/models/assistant_input_attachment.cpp
    assistant/models/assistant_action.h assistant/models/assistant_action.cpp
    assistant/models/assistant_context_payload.h assistant/models/assistant_context_payload.cpp
    assistant/models/assistant_gateway_records.h assistant/models/assistant_gateway_records.cpp
  LIBS Qt6::Core velmira_core velmira_json_value)

# Page-context coordination, the tool definitions and action identities.
velmira_module(assistant_records
  SOURCES
    assistant/services/assistant_context_coordinator.h assistant/services/assistant_context_coordinator.cpp
    assistant/services/assistant_tool_registry.h assistant/services/assistant_tool_registry.cpp
    assistant/services/assistant_action_runtime.h assistant/services/assistant_action_runtime.cpp
  LIBS Qt6::Core QCoro6::Core velmira_assistant_models velmira_course_models velmira_timetable
    velmira_mail_models)

velmira_test(tst_json_value SOURCES tests/tst_json_value.cpp LIBS velmira_json_value)
velmira_test(tst_assistant_models SOURCES tests/tst_assistant_models.cpp LIBS velmira_assistant_models
  ENV TZ=Asia/Shanghai)
# Identities of TA entries turn dates into instants: run away from UTC+8 so a
# slip into the machine's zone shows.
velmira_test(tst_assistant_records SOURCES tests/tst_assistant_records.cpp
  LIBS velmira_assistant_records velmira_test_support ENV TZ=America/New_York)
