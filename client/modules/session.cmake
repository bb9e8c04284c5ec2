# Method channels to native code that the desktop does not have: every call
# answers as a missing handler.
velmira_module(native_channels
  SOURCES platform/native_channels.h platform/native_channels.cpp
  LIBS Qt6::Core QCoro6::Core)

# The saved university account in secure storage.
velmira_module(credential_store
  SOURCES services/credential_store.h services/credential_store.cpp
  LIBS velmira_core velmira_json_value velmira_native_channels Qt6::Core QCoro6::Core)

velmira_test(tst_credential_store SOURCES tests/tst_credential_store.cpp
  LIBS velmira_credential_store velmira_test_support)
