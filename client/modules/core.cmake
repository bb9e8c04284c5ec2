find_package(Qt6Keychain REQUIRED)
# libetpan-dev depends on the GnuTLS flavour of libcurl's development files,
# which conflicts with the OpenSSL flavour's. The headers are the same, so the
# transport's bridge takes them from whichever is installed and links the
# OpenSSL build (Debian's libcurl4) by its soname: its TLS is the OpenSSL the
# rest of the client uses, and it lets the stack add the process's trust
# anchors.
find_path(VELMIRA_CURL_INCLUDE_DIR curl/curl.h REQUIRED)
find_library(VELMIRA_CURL_OPENSSL_LIBRARY NAMES libcurl.so.4 REQUIRED)
add_library(velmira_curl INTERFACE)
target_include_directories(velmira_curl INTERFACE "${VELMIRA_CURL_INCLUDE_DIR}")
# The transport's network stack on libcurl and what it needs, loaded on the
# transport's first request.
velmira_loadable_library(velmira_curl_bridge SOURCES core/curl_bridge.cpp
  LIBS Qt6::Core Qt6::Network velmira_curl "${VELMIRA_CURL_OPENSSL_LIBRARY}" OpenSSL::SSL OpenSSL::Crypto)

find_package(ZLIB REQUIRED)
velmira_module(core
  SOURCES
    core/instant.h core/instant.cpp
    core/json_writer.h core/json_writer.cpp
    core/async_outcome.h
    core/clock.h core/clock.cpp
    core/single_flight.h
    core/serial_chain.h
    core/preference_store.h core/preference_store.cpp
    core/http_transport.h core/http_transport.cpp
    core/http_content_decoding.h core/http_content_decoding.cpp
    core/http_response_head.h core/http_response_head.cpp
    core/http_multipart.h core/http_multipart.cpp
    core/secure_store.h core/secure_store.cpp
    core/detached_task.h core/detached_task.cpp
    core/lifetime.h
    core/fs_path.h
    core/display_text.h core/display_text.cpp
    core/loadable_library.h core/loadable_library.cpp
    core/curl_runtime.h core/curl_runtime.cpp
    core/logging.h core/failure_log.h core/failure_log.cpp
    core/ecma_regex.h core/ecma_regex.cpp
    core/url_redaction.h core/url_redaction.cpp
  LIBS Qt6::Core Qt6::Network Qt6::DBus QCoro6::Core QCoro6::Network qt6keychain ZLIB::ZLIB)

if(VELMIRA_BUILD_TESTS)
  # Fakes, fixtures and helpers shared by the client's tests.
  add_library(velmira_test_support STATIC
    tests/support/async_test.h
    tests/support/fake_clock.h tests/support/fake_clock.cpp
    tests/support/test_ca.h tests/support/test_ca.cpp
    tests/support/test_proxy.h tests/support/test_proxy.cpp
    tests/support/fake_web.h tests/support/fake_web.cpp
    tests/support/fake_secure_store.h tests/support/fake_secure_store.cpp
    tests/support/fake_known_folders.h)
  set_target_properties(velmira_test_support PROPERTIES AUTOMOC ON)
  target_include_directories(velmira_test_support PUBLIC "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(velmira_test_support PUBLIC velmira_core velmira_platform Qt6::Core Qt6::Network Qt6::HttpServer QCoro6::Core OpenSSL::Crypto ZLIB::ZLIB)
endif()

if(VELMIRA_BUILD_TESTS)
  # One guard and one start for work that outlives its caller.
  add_test(NAME detached_work
    COMMAND ${CMAKE_COMMAND} -DCLIENT_DIR=${PROJECT_SOURCE_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/check_detached_work.cmake)
  set_tests_properties(detached_work PROPERTIES LABELS build)
endif()

velmira_test(tst_core_values SOURCES tests/tst_core_values.cpp LIBS velmira_core
  ENV TZ=America/New_York)
velmira_test(tst_core_async SOURCES tests/tst_core_async.cpp LIBS velmira_core velmira_test_support)
velmira_test(tst_preference_store SOURCES tests/tst_preference_store.cpp LIBS velmira_core)
velmira_test(tst_http_transport SOURCES tests/tst_http_transport.cpp LIBS velmira_core velmira_test_support)
velmira_test(tst_secure_store SOURCES tests/tst_secure_store.cpp LIBS velmira_core velmira_test_support)
# The same executable once more, with a session bus that leads nowhere: no
# secure storage, and no secret may end up in a file instead.
if(VELMIRA_BUILD_TESTS)
  add_test(NAME tst_secure_store_without_keyring COMMAND tst_secure_store noPlaintextFallbackWithoutSecureStorage)
  set_tests_properties(tst_secure_store_without_keyring PROPERTIES ENVIRONMENT
    "QT_QPA_PLATFORM=offscreen;VELMIRA_TEST_NO_KEYRING=1;DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/velmira-no-bus")
  # Once more in a session bus and keyring of its own, which the test locks:
  # the keyring the rest of the suite shares stays open.
  add_test(NAME tst_secure_store_locked_keyring
    COMMAND dbus-run-session -- "${PROJECT_SOURCE_DIR}/../scripts/lib/keyring-session.sh"
      $<TARGET_FILE:tst_secure_store> aRefusedUnlockIsARefusalNotAnEmptyKey)
  set_tests_properties(tst_secure_store_locked_keyring PROPERTIES ENVIRONMENT
    "QT_QPA_PLATFORM=offscreen;VELMIRA_TEST_LOCKABLE_KEYRING=1")
endif()
