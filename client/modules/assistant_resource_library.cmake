# The assistant's resource library: the per-account folder with its manifest,
# and the controller that follows the signed-in account; QML module
# Velmira.AssistantResources.
velmira_module(assistant_resource_library
  SOURCES
    assistant/services/assistant_resource_library.h assistant/services/assistant_resource_library.cpp
    assistant/state/assistant_resource_library_controller.h assistant/state/assistant_resource_library_controller.cpp
  LIBS Qt6::Core Qt6::Concurrent Qt6::Qml QCoro6::Core velmira_core velmira_platform velmira_services_base
    velmira_assistant_models velmira_assistant_records velmira_session
  QML_URI Velmira.AssistantResources
  RESOURCE_PREFIX /qt-project.org/imports)

velmira_test(tst_assistant_resource_library SOURCES tests/tst_assistant_resource_library.cpp
  LIBS velmira_assistant_resource_library velmira_shell_test_support)
