# The mail service over IMAP and SMTP (libetpan, on a worker thread per
# service), MIME reading (GMime) and building, and the mail body texts.
find_path(VELMIRA_LIBETPAN_INCLUDE libetpan/libetpan.h REQUIRED)
find_library(VELMIRA_LIBETPAN_LIBRARY NAMES etpan REQUIRED)
pkg_check_modules(VELMIRA_GMIME REQUIRED IMPORTED_TARGET gmime-3.0)
# The engine's code that calls libetpan, GMime and OpenSSL, with them,
# loaded the first time mail is used.
velmira_loadable_library(velmira_mail_bridge
  SOURCES mail/services/mail_bridge.cpp mail/services/mail_mime_gmime.cpp mail/services/mail_protocol_etpan.cpp
  LIBS Qt6::Core Qt6::Network "${VELMIRA_LIBETPAN_LIBRARY}" PkgConfig::VELMIRA_GMIME OpenSSL::Crypto)
if(TARGET velmira_mail_bridge)
  target_include_directories(velmira_mail_bridge PRIVATE "${VELMIRA_LIBETPAN_INCLUDE}")
endif()

velmira_module(mail_engine
  SOURCES
    mail/services/mail_mime.h mail/services/mail_mime.cpp
    mail/services/mail_message_parts.h mail/services/mail_message_parts.cpp
    mail/services/mail_body_text.h mail/services/mail_body_text.cpp
    mail/services/mail_libraries.h mail/services/mail_libraries.cpp
    mail/services/mail_protocol.h mail/services/mail_protocol.cpp
    mail/services/mail_service_io.h mail/services/mail_service_io.cpp
  LIBS Qt6::Core Qt6::Network Qt6::Concurrent QCoro6::Core velmira_core velmira_config velmira_html
    velmira_mail_models)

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
velmira_test(tst_mail_reading SOURCES tests/tst_mail_reading.cpp
  LIBS velmira_mail_engine velmira_mail_peers Qt6::Gui TIMEOUT 300)
velmira_benchmark(bench_mail_service SOURCES tests/bench_mail_service.cpp
  LIBS velmira_mail_engine velmira_mail_peers)

# The mail service where libetpan cannot be used: a libetpan.so.20 without
# its functions comes first on the library path.
if(VELMIRA_BUILD_TESTS)
  add_library(velmira_empty_libetpan SHARED tests/support/empty_shared_library.cpp)
  set_target_properties(velmira_empty_libetpan PROPERTIES OUTPUT_NAME etpan SUFFIX ".so.20"
    LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/empty-libetpan")
endif()
velmira_test(tst_mail_library_missing SOURCES tests/tst_mail_library_missing.cpp
  LIBS velmira_mail_engine velmira_mail_peers ENV "LD_LIBRARY_PATH=${PROJECT_BINARY_DIR}/empty-libetpan")
if(TARGET tst_mail_library_missing)
  add_dependencies(tst_mail_library_missing velmira_empty_libetpan)
endif()

# Pictures of a mail's own parts in the real mail view, under an X server.
velmira_test(tst_mail_inline_images SOURCES tests/tst_mail_inline_images.cpp
  LIBS velmira_mail_engine velmira_mail_peers velmira_mail_web velmira_mail_webplugin velmira_themeplugin
    velmira_test_support Qt6::WebEngineQuick
  ENV QT_QPA_PLATFORM=xcb QTWEBENGINE_DISABLE_SANDBOX=1
  TIMEOUT 120)
