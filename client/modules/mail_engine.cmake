# The mail service over IMAP and SMTP (libetpan, on a worker thread per
# service), MIME reading and building, and the mail body texts.
find_library(VELMIRA_LIBETPAN etpan REQUIRED)
find_path(VELMIRA_LIBETPAN_INCLUDE libetpan/libetpan.h REQUIRED)

velmira_module(mail_engine
  SOURCES
    services/mail_mime.h services/mail_mime.cpp
    services/mail_body_text.h services/mail_body_text.cpp
    services/mail_protocol.h services/mail_protocol.cpp
    services/mail_service_io.h services/mail_service_io.cpp
  LIBS Qt6::Core Qt6::Network Qt6::Concurrent QCoro6::Core velmira_core velmira_config velmira_html
    velmira_mail_models OpenSSL::Crypto ${VELMIRA_LIBETPAN})
if(TARGET velmira_mail_engine)
  target_include_directories(velmira_mail_engine PRIVATE "${VELMIRA_LIBETPAN_INCLUDE}")
endif()

if(VELMIRA_BUILD_TESTS)
  # Real mail peers on loopback: Dovecot for IMAP, a Python SMTP listener, and
  # a relay that cuts or stalls connections.
  add_library(velmira_mail_peers STATIC
    tests/support/mail_peers.h tests/support/mail_peers.cpp
    tests/support/tcp_relay.h tests/support/tcp_relay.cpp)
  set_target_properties(velmira_mail_peers PROPERTIES AUTOMOC ON)
  target_link_libraries(velmira_mail_peers PUBLIC velmira_test_support velmira_mail_models)
  target_compile_definitions(velmira_mail_peers PRIVATE
    "VELMIRA_SMTP_PEER_SCRIPT=\"${PROJECT_SOURCE_DIR}/tests/support/smtp_peer.py\"")
endif()

velmira_test(tst_mail_mime SOURCES tests/tst_mail_mime.cpp LIBS velmira_mail_engine)
velmira_test(tst_mail_service SOURCES tests/tst_mail_service.cpp
  LIBS velmira_mail_engine velmira_mail_peers TIMEOUT 300)
velmira_benchmark(bench_mail_service SOURCES tests/bench_mail_service.cpp
  LIBS velmira_mail_engine velmira_mail_peers)
