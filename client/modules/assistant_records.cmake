# A JSON value that keeps integers and fractions apart, for readers that must
# refuse "3.0" where an integer is due (QJsonValue cannot tell them apart).
velmira_module(json_value
  SOURCES core/json_value.h core/json_value.cpp
  LIBS Qt6::Core velmira_core)

# The assistant's wire records: actions, the context payload, the gateway's
# replies and requests, with the strict readers they share.
velmira_module(assistant_models
  SOURCES
    models/assistant_models.h
    models/assistant_wire_readers.h models/assistant_wire_readers.cpp
    models/assistant_input_attachment.h models/assistant_input_attachment.cpp
    models/assistant_action.h models/assistant_action.cpp
    models/assistant_context_payload.h models/assistant_context_payload.cpp
    models/assistant_gateway_records.h models/assistant_gateway_records.cpp
  LIBS Qt6::Core velmira_core velmira_json_value)

# Page-context coordination, the tool definitions and action identities.
velmira_module(assistant_records
  SOURCES
    services/assistant_context_coordinator.h services/assistant_context_coordinator.cpp
    services/assistant_tool_registry.h services/assistant_tool_registry.cpp
    services/assistant_action_runtime.h services/assistant_action_runtime.cpp
  LIBS Qt6::Core QCoro6::Core velmira_assistant_models velmira_course_models velmira_timetable
    velmira_mail_models)

velmira_test(tst_json_value SOURCES tests/tst_json_value.cpp LIBS velmira_json_value)
velmira_test(tst_assistant_models SOURCES tests/tst_assistant_models.cpp LIBS velmira_assistant_models
  ENV TZ=Asia/Shanghai)
# Identities of TA entries turn dates into instants: run away from UTC+8 so a
# slip into the machine's zone shows.
velmira_test(tst_assistant_records SOURCES tests/tst_assistant_records.cpp
  LIBS velmira_assistant_records velmira_test_support ENV TZ=America/New_York)
