# The helper's front: the endpoint record and path forms, the persistent
# recovery request, the event log, the token user read, helper trust, the
# CNG services and the payload verifier.
vornel_library(front_runtime
  SOURCES
    runtime/endpoint_record.h runtime/endpoint_record.cpp
    runtime/persistent_recovery_request.h runtime/persistent_recovery_request.cpp
    runtime/process_start_identity.h runtime/process_start_identity.cpp
  LIBS vornel_runtime)

vornel_test(runtime_endpoint_record_test SOURCES tests/runtime/endpoint_record_test.cpp LIBS vornel_front_runtime)
vornel_test(runtime_process_start_identity_test
  SOURCES tests/runtime/process_start_identity_test.cpp
  LIBS vornel_front_runtime)
vornel_test(runtime_persistent_recovery_request_test
  SOURCES tests/runtime/persistent_recovery_request_test.cpp
  LIBS vornel_front_runtime)

# The event log and the token user read sit below the staging, which reports
# events and names the portable caller by its SID.
vornel_library(helper_base WINDOWS
  SOURCES
    windows/front/helper_event_log.h windows/front/helper_event_log.cpp
    windows/front/token_user.h windows/front/token_user.cpp
  LIBS vornel_runtime advapi32)
if(WIN32)
  target_link_libraries(vornel_staging PUBLIC vornel_helper_base)
endif()

vornel_library(trust WINDOWS
  SOURCES
    windows/front/helper_services.h windows/front/helper_services.cpp
    windows/front/helper_trust.h windows/front/helper_trust.cpp
    windows/front/payload_verifier.h windows/front/payload_verifier.cpp
  LIBS vornel_front_runtime vornel_helper_base vornel_staging vornel_policy_windows vornel_relaunch
       wintrust crypt32 shell32 ole32 bcrypt advapi32)

# The context, the pipe channel, the caller-exit monitor, the runners, the
# dispatcher, the command line and the helper's own services.
vornel_library(front WINDOWS
  SOURCES
    windows/front/helper_context.h windows/front/helper_context.cpp
    windows/persistence/protected_helper_locator.h
    windows/transactions/install_authorizers.h windows/portable/portable_recovery_host.h windows/front/persistent_recovery.h
    windows/front/pipe_channel.h windows/front/pipe_channel.cpp
    windows/front/caller_exit_monitor.h windows/front/caller_exit_monitor.cpp
    windows/front/helper_entry.h windows/front/helper_entry.cpp
    windows/front/helper_entry_services.cpp
  LIBS vornel_trust vornel_relaunch shell32)

if(VORNEL_BUILD_TESTS AND WIN32)
  # Test signing: two self-made publishers (Wine's WinVerifyTrust accepts any
  # chain) and a small program signed by each, once more altered after
  # signing, and left unsigned.
  find_program(OSSLSIGNCODE osslsigncode REQUIRED)
  find_program(OPENSSL openssl REQUIRED)
  set(VORNEL_SIGNING_DIR "${CMAKE_BINARY_DIR}/test-signing")
  foreach(publisher IN ITEMS publisher other)
    if(publisher STREQUAL "publisher")
      set(subject "/CN=Vornel Test Publisher")
    else()
      set(subject "/CN=Vornel Other Publisher")
    endif()
    add_custom_command(
      OUTPUT "${VORNEL_SIGNING_DIR}/${publisher}.key" "${VORNEL_SIGNING_DIR}/${publisher}.crt"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${VORNEL_SIGNING_DIR}"
      COMMAND ${OPENSSL} req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "${subject}"
              -keyout "${VORNEL_SIGNING_DIR}/${publisher}.key" -out "${VORNEL_SIGNING_DIR}/${publisher}.crt"
      COMMENT "Test signing certificate ${publisher}"
      VERBATIM)
  endforeach()
  add_custom_target(vornel_test_signing_keys DEPENDS
    "${VORNEL_SIGNING_DIR}/publisher.key" "${VORNEL_SIGNING_DIR}/other.key")

  # vornel_sign_test_binary(<target> <output path> <publisher|other>)
  function(vornel_sign_test_binary target output publisher)
    get_filename_component(output_dir "${output}" DIRECTORY)
    add_custom_command(
      OUTPUT "${output}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${output_dir}"
      COMMAND ${CMAKE_COMMAND} -E rm -f "${output}"
      COMMAND ${OSSLSIGNCODE} sign -certs "${VORNEL_SIGNING_DIR}/${publisher}.crt"
              -key "${VORNEL_SIGNING_DIR}/${publisher}.key" -h sha256
              -in "$<TARGET_FILE:${target}>" -out "${output}"
      DEPENDS ${target} vornel_test_signing_keys "${VORNEL_SIGNING_DIR}/${publisher}.key"
      COMMENT "Test-signing ${output}"
      VERBATIM)
  endfunction()

  add_executable(trust_probe tests/windows/support/trust_probe.cpp)
  target_link_options(trust_probe PRIVATE -municode)
  set(probe_dir "${CMAKE_BINARY_DIR}/trust-probes")
  vornel_sign_test_binary(trust_probe "${probe_dir}/signed.exe" publisher)
  vornel_sign_test_binary(trust_probe "${probe_dir}/other_signed.exe" other)
  add_custom_command(
    OUTPUT "${probe_dir}/unsigned.exe" "${probe_dir}/altered.exe"
    COMMAND ${CMAKE_COMMAND} -E copy "$<TARGET_FILE:trust_probe>" "${probe_dir}/unsigned.exe"
    COMMAND ${CMAKE_COMMAND} -E copy "${probe_dir}/signed.exe" "${probe_dir}/altered.exe"
    # One byte of the code changed after signing breaks the signed digest.
    COMMAND sh -c "printf '\\\\377' | dd of='${probe_dir}/altered.exe' bs=1 seek=1100 conv=notrunc status=none"
    DEPENDS "${probe_dir}/signed.exe" trust_probe
    VERBATIM)
  add_custom_target(vornel_trust_probes ALL DEPENDS
    "${probe_dir}/signed.exe" "${probe_dir}/other_signed.exe" "${probe_dir}/unsigned.exe" "${probe_dir}/altered.exe")
endif()

vornel_test(windows_helper_trust_test WINDOWS
  SOURCES tests/windows/helper_trust_test.cpp tests/windows/support/trust_fixtures.h
  LIBS vornel_trust)
vornel_test(windows_payload_verifier_test WINDOWS
  SOURCES tests/windows/payload_verifier_test.cpp tests/windows/support/trust_fixtures.h
  LIBS vornel_trust)
if(VORNEL_BUILD_TESTS AND WIN32)
  add_dependencies(windows_helper_trust_test vornel_trust_probes)
  add_dependencies(windows_payload_verifier_test vornel_trust_probes)
  target_compile_definitions(windows_helper_trust_test PRIVATE VORNEL_TRUST_PROBES="${probe_dir}")
  target_compile_definitions(windows_payload_verifier_test PRIVATE VORNEL_TRUST_PROBES="${probe_dir}")
endif()

vornel_test(windows_pipe_channel_test WINDOWS
  SOURCES tests/windows/pipe_channel_test.cpp tests/windows/support/trust_fixtures.h
  LIBS vornel_front vornel_runtime_test_support)
vornel_test(windows_helper_front_test WINDOWS
  SOURCES tests/windows/helper_front_test.cpp tests/windows/support/trust_fixtures.h
          tests/windows/support/restricted_child.h
  LIBS vornel_front vornel_runtime_test_support)

if(VORNEL_BUILD_TESTS AND WIN32)
  foreach(test IN ITEMS windows_pipe_channel_test windows_helper_front_test)
    add_dependencies(${test} vornel_trust_probes)
    target_compile_definitions(${test} PRIVATE VORNEL_TRUST_PROBES="${probe_dir}")
  endforeach()

  # The test updater and the test host, test-signed beside a test-signed copy
  # of the real helper; the end-to-end script drives them under Wine.
  add_executable(test_updater tests/windows/support/test_updater.cpp tests/windows/support/restricted_child.h)
  target_link_libraries(test_updater PRIVATE vornel_trust vornel_runtime_test_support)
  target_include_directories(test_updater PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_options(test_updater PRIVATE -municode)
  add_executable(test_helper_host tests/windows/support/test_helper_host.cpp)
  target_link_libraries(test_helper_host PRIVATE vornel_front)
  target_include_directories(test_helper_host PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_options(test_helper_host PRIVATE -municode)

  set(e2e_dir "${CMAKE_BINARY_DIR}/end-to-end")
  vornel_sign_test_binary(test_updater "${e2e_dir}/test_updater.exe" publisher)
  vornel_sign_test_binary(vornel_install_helper "${e2e_dir}/helper/vornel_install_helper.exe" publisher)
  vornel_sign_test_binary(test_helper_host "${e2e_dir}/host/vornel_install_helper.exe" publisher)
  add_custom_target(vornel_end_to_end_programs ALL DEPENDS
    "${e2e_dir}/test_updater.exe" "${e2e_dir}/helper/vornel_install_helper.exe"
    "${e2e_dir}/host/vornel_install_helper.exe")
  add_test(NAME windows_helper_end_to_end
    COMMAND bash "${PROJECT_SOURCE_DIR}/tests/windows/end_to_end.sh" "${e2e_dir}")
  set_tests_properties(windows_helper_end_to_end PROPERTIES RUN_SERIAL TRUE TIMEOUT 400)
endif()
