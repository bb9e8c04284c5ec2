vornel_library(runtime
  SOURCES
    runtime/utf16.h runtime/utf16.cpp
    runtime/json_value.h runtime/json_value.cpp
    runtime/identifier_formats.h runtime/identifier_formats.cpp
    runtime/crypto.h runtime/crypto.cpp
    runtime/install_vocabularies.h runtime/install_vocabularies.cpp
    runtime/transport_errors.h
    runtime/wire_channel.h runtime/wire_channel.cpp
    runtime/wire_messages.h runtime/wire_messages.cpp
    runtime/install_request.h runtime/install_request.cpp
    runtime/install_contracts.h
    runtime/install_session.h runtime/install_session.cpp
    runtime/helper_policy.h runtime/helper_policy.cpp
    runtime/release_manifest.h runtime/release_manifest.cpp
    runtime/stage_provenance.h
    runtime/release_authorization.h runtime/release_authorization.cpp
  LIBS vornel_gcrypt)

vornel_test(runtime_utf16_test SOURCES tests/runtime/utf16_test.cpp LIBS vornel_runtime)
vornel_test(runtime_json_value_test SOURCES tests/runtime/json_value_test.cpp LIBS vornel_runtime)
vornel_test(runtime_identifier_formats_test SOURCES tests/runtime/identifier_formats_test.cpp LIBS vornel_runtime)

if(VORNEL_BUILD_TESTS)
  # In-memory channel and caller-exit monitor, signing and document fixtures.
  add_library(vornel_runtime_test_support STATIC
    tests/runtime/support/in_memory_wire.h tests/runtime/support/in_memory_wire.cpp
    tests/runtime/support/fixtures.h tests/runtime/support/fixtures.cpp)
  target_include_directories(vornel_runtime_test_support PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(vornel_runtime_test_support PUBLIC vornel_runtime vornel_gcrypt)
endif()

vornel_test(runtime_crypto_test SOURCES tests/runtime/crypto_test.cpp LIBS vornel_runtime_test_support)
vornel_test(runtime_wire_messages_test SOURCES tests/runtime/wire_messages_test.cpp LIBS vornel_runtime_test_support)
vornel_test(runtime_install_request_test SOURCES tests/runtime/install_request_test.cpp LIBS vornel_runtime_test_support)
vornel_test(runtime_install_session_test SOURCES tests/runtime/install_session_test.cpp LIBS vornel_runtime_test_support)
vornel_test(runtime_helper_policy_test SOURCES tests/runtime/helper_policy_test.cpp LIBS vornel_runtime_test_support)
vornel_test(runtime_release_manifest_test SOURCES tests/runtime/release_manifest_test.cpp LIBS vornel_runtime_test_support)
vornel_test(runtime_release_authorization_test SOURCES tests/runtime/release_authorization_test.cpp LIBS vornel_runtime_test_support)

vornel_fuzz(runtime_json_value_fuzz SOURCES tests/runtime/fuzz/json_value_fuzz.cpp LIBS vornel_runtime)
vornel_fuzz(runtime_install_request_fuzz SOURCES tests/runtime/fuzz/install_request_fuzz.cpp LIBS vornel_runtime_test_support)
vornel_fuzz(runtime_helper_documents_fuzz SOURCES tests/runtime/fuzz/helper_documents_fuzz.cpp LIBS vornel_runtime_test_support)
