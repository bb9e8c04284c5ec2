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
# The load once more with a session bus that leads nowhere: no Secret Service.
if(VELMIRA_BUILD_TESTS)
  add_test(NAME tst_credential_store_without_keyring
    COMMAND tst_credential_store keychainLoadWithoutSecureStorageFailsAsBefore)
  set_tests_properties(tst_credential_store_without_keyring PROPERTIES ENVIRONMENT
    "QT_QPA_PLATFORM=offscreen;VELMIRA_TEST_NO_KEYRING=1;DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/velmira-no-bus")
endif()

# The session hub of a window.
velmira_module(session
  SOURCES
    state/app_session_controller.h state/app_session_controller.cpp
    state/session_core.h state/session_core.cpp
    state/session_credentials.h state/session_credentials.cpp
    state/session_sign_in.h state/session_sign_in.cpp
    state/session_course_site.h state/session_course_site.cpp
    state/session_university.h state/session_university.cpp
    state/session_preferences.h state/session_preferences.cpp
  LIBS Qt6::Core QCoro6::Core velmira_core velmira_moodle velmira_zuvi_mis_client velmira_credential_store velmira_native_channels
    velmira_timetable velmira_usage_sync velmira_mail_models velmira_portal_profile velmira_deadline_reminders
    velmira_browser_cookies velmira_config)

if(VELMIRA_BUILD_TESTS)
  add_library(velmira_fake_zuvi_mis_client STATIC
    tests/support/fake_zuvi_mis_client.h tests/support/fake_zuvi_mis_client.cpp)
  target_link_libraries(velmira_fake_zuvi_mis_client PUBLIC velmira_zuvi_mis_client velmira_test_support)
endif()

velmira_test(tst_app_session_controller SOURCES tests/tst_app_session_controller.cpp
  LIBS velmira_session velmira_fake_course_site velmira_fake_gateway velmira_fake_zuvi_mis_client
    velmira_fake_local_notifications)
