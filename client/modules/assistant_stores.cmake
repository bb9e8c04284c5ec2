# The assistant's conversation records and its per-owner local stores:
# history, memories and the thinking mode, and how two copies of them
# become one.
velmira_module(assistant_conversation
  SOURCES assistant/models/assistant_conversation.h assistant/models/assistant_conversation.cpp
  LIBS Qt6::Core velmira_core velmira_assistant_models)

velmira_module(assistant_local_stores
  SOURCES assistant/services/assistant_local_stores.h assistant/services/assistant_local_stores.cpp
    assistant/services/assistant_history_merge.h assistant/services/assistant_history_merge.cpp
  LIBS Qt6::Core Qt6::Concurrent QCoro6::Core velmira_core velmira_assistant_conversation)

velmira_test(tst_assistant_local_stores SOURCES tests/tst_assistant_local_stores.cpp
  LIBS velmira_assistant_local_stores velmira_test_support ENV TZ=America/New_York)

velmira_benchmark(bench_assistant_history SOURCES tests/bench_assistant_history.cpp
  LIBS velmira_assistant_local_stores velmira_test_support)
