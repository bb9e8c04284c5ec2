# The client of the university's SSO, MIS and portal: its interface, the
# SM2 password encryption, the cookie-jar transport, the sessions and the
# operations the session hub calls.
velmira_module(zuvi_mis_client
  SOURCES
    models/official_web_target.h
    timetable/services/zuvi_mis_client.h
    timetable/services/sm2_password.h timetable/services/sm2_password.cpp
    timetable/services/zuvi_mis_core.h
    timetable/services/zuvi_mis_transport.cpp
    timetable/services/zuvi_mis_sessions.cpp
    timetable/services/zuvi_mis_http_client.h timetable/services/zuvi_mis_http_client.cpp
  LIBS Qt6::Core Qt6::Network QCoro6::Core velmira_core velmira_config velmira_html
    velmira_json_value velmira_web_cookies velmira_timetable velmira_portal_profile velmira_services_base
    OpenSSL::Crypto)

if(VELMIRA_BUILD_TESTS)
  # The university's SSO, MIS and portal on the wire.
  add_library(velmira_fake_zuvi_university STATIC
    tests/support/fake_zuvi_university.h tests/support/fake_zuvi_university.cpp
    tests/support/zuvi_mis_options.h)
  target_link_libraries(velmira_fake_zuvi_university PUBLIC velmira_test_support velmira_json_value OpenSSL::Crypto)
endif()

velmira_test(tst_sm2_password SOURCES tests/tst_sm2_password.cpp
  LIBS velmira_zuvi_mis_client velmira_fake_zuvi_university)
velmira_test(tst_zuvi_mis_client SOURCES tests/tst_zuvi_mis_client.cpp
  LIBS velmira_zuvi_mis_client velmira_fake_zuvi_university)
velmira_test(tst_zuvi_mis_session SOURCES tests/tst_zuvi_mis_session.cpp
  LIBS velmira_session velmira_fake_course_site velmira_fake_gateway velmira_fake_local_notifications
    velmira_fake_zuvi_mis_client velmira_fake_zuvi_university)
