# The install side: the request rules that need no system (executable path,
# path containment, the expected payload identity), the caller and target
# authority checks, the install authorizers and the prepared directory
# transactions the install session drives.
vornel_library(install_side_runtime
  SOURCES runtime/install_authority.h runtime/install_authority.cpp
  LIBS vornel_front_runtime vornel_journal vornel_runtime)

vornel_test(runtime_install_authority_test
  SOURCES tests/runtime/install_authority_test.cpp
  LIBS vornel_install_side_runtime)

if(WIN32)
  # The installed identity check converts its texts with the same rule.
  target_link_libraries(vornel_persistent_store PUBLIC vornel_install_side_runtime)
endif()

vornel_library(install_side WINDOWS
  SOURCES
    windows/transactions/failure_event.h
    windows/transactions/caller_target_authority.h windows/transactions/caller_target_authority.cpp
    windows/transactions/prepared_transactions.h windows/transactions/prepared_transactions.cpp
    windows/transactions/install_authorizers.h windows/transactions/install_authorizers.cpp
  LIBS vornel_install_side_runtime vornel_recovery vornel_persistent_store vornel_file_transaction
       vornel_verified_relaunch vornel_staging vornel_trust advapi32)
if(WIN32)
  # The front builds the authorizers for its pipe sessions.
  target_link_libraries(vornel_front PUBLIC vornel_install_side)
endif()

vornel_test(windows_install_authorization_test WINDOWS
  SOURCES tests/windows/install_authorization_test.cpp tests/windows/support/install_fixture.h
          tests/windows/support/registry_test_support.h tests/windows/staging_test_support.h
  LIBS vornel_install_side vornel_runtime_test_support vornel_zip_test_support
  TIMEOUT 600)
if(VORNEL_BUILD_TESTS AND WIN32)
  add_dependencies(windows_install_authorization_test vornel_signed_relaunch_probe)
  target_compile_definitions(windows_install_authorization_test PRIVATE
    VORNEL_TRUST_PROBES="${CMAKE_BINARY_DIR}/trust-probes"
    VORNEL_SIGNED_RELAUNCH_PROBE="${VORNEL_SIGNED_RELAUNCH_PROBE}")
endif()

if(VORNEL_BUILD_TESTS AND WIN32)
  # The application of the pipe installs: old version and updater, and in
  # the payload the new version that records its relaunch.
  add_executable(install_app tests/windows/support/install_app.cpp)
  target_link_libraries(install_app PRIVATE vornel_trust)
  target_include_directories(install_app PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_options(install_app PRIVATE -municode)
  vornel_sign_test_binary(install_app "${CMAKE_BINARY_DIR}/end-to-end/install_app.exe" publisher)
  add_custom_target(vornel_install_app DEPENDS "${CMAKE_BINARY_DIR}/end-to-end/install_app.exe")
endif()

vornel_test(windows_install_end_to_end_test WINDOWS
  SOURCES tests/windows/install_end_to_end_test.cpp tests/windows/support/install_fixture.h
  LIBS vornel_install_side vornel_runtime_test_support vornel_zip_test_support
  TIMEOUT 600)
if(VORNEL_BUILD_TESTS AND WIN32)
  add_dependencies(windows_install_end_to_end_test vornel_install_app vornel_end_to_end_programs
                   vornel_signed_relaunch_probe)
  target_compile_definitions(windows_install_end_to_end_test PRIVATE
    VORNEL_E2E_DIR="${CMAKE_BINARY_DIR}/end-to-end"
    VORNEL_TRUST_PROBES="${CMAKE_BINARY_DIR}/trust-probes"
    VORNEL_SIGNED_RELAUNCH_PROBE="${VORNEL_SIGNED_RELAUNCH_PROBE}")
endif()
