velmira_module(core
  SOURCES
    core/instant.h core/instant.cpp
    core/json_writer.h core/json_writer.cpp
  LIBS Qt6::Core Qt6::Network QCoro6::Core QCoro6::Network OpenSSL::Crypto)

velmira_test(tst_core_values SOURCES tests/tst_core_values.cpp LIBS velmira_core
  ENV TZ=America/New_York)
