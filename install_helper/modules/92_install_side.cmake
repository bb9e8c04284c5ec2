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
    windows/failure_event.h
    windows/caller_target_authority.h windows/caller_target_authority.cpp
    windows/prepared_transactions.h windows/prepared_transactions.cpp
    windows/install_authorizers.h windows/install_authorizers.cpp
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
