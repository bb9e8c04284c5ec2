# The registry store of protected transactions, its key audits, the resolver
# claim mutex, the protected helper endpoint locator, the uninstall record
# locator and the installed target's identity marker.
vornel_library(persistent_store WINDOWS
  SOURCES
    windows/persistence/registry_key_security.h windows/persistence/registry_key_security.cpp
    windows/persistence/persistent_transaction_store.h windows/persistence/persistent_transaction_store.cpp
    windows/persistence/protected_helper_locator.h windows/persistence/protected_helper_locator.cpp
    windows/persistence/uninstall_record_locator.h windows/persistence/uninstall_record_locator.cpp
    windows/persistence/install_identity.h windows/persistence/install_identity.cpp
  LIBS vornel_persistent_runtime vornel_file_transaction vornel_trust advapi32)

vornel_test(windows_persistent_store_test WINDOWS
  SOURCES tests/windows/persistent_store_test.cpp tests/windows/support/registry_test_support.h
          tests/windows/support/restricted_child.h
  LIBS vornel_persistent_store
  TIMEOUT 300)
if(WIN32)
  # The front loads and registers endpoints through the locator.
  target_link_libraries(vornel_front PUBLIC vornel_persistent_store)
endif()

vornel_test(windows_registry_locators_test WINDOWS
  SOURCES tests/windows/registry_locators_test.cpp tests/windows/support/registry_test_support.h
  LIBS vornel_persistent_store
  TIMEOUT 300)

vornel_test(windows_install_identity_test WINDOWS
  SOURCES tests/windows/install_identity_test.cpp tests/windows/support/registry_test_support.h
          tests/windows/file_test_support.h
  LIBS vornel_persistent_store
  TIMEOUT 300)

if(VORNEL_BUILD_TESTS AND WIN32)
  # A second build of the test host whose digest differs, signed by the same
  # publisher: its registration at the first one's place must be refused.
  add_executable(test_helper_host_variant tests/windows/support/test_helper_host.cpp)
  target_link_libraries(test_helper_host_variant PRIVATE vornel_front)
  target_include_directories(test_helper_host_variant PRIVATE "${PROJECT_SOURCE_DIR}")
  target_compile_definitions(test_helper_host_variant PRIVATE VORNEL_HOST_VARIANT="2")
  target_link_options(test_helper_host_variant PRIVATE -municode)
  vornel_sign_test_binary(test_helper_host_variant "${CMAKE_BINARY_DIR}/end-to-end/variant/vornel_install_helper.exe"
                          publisher)
  add_custom_target(vornel_end_to_end_variant ALL DEPENDS "${CMAKE_BINARY_DIR}/end-to-end/variant/vornel_install_helper.exe")
endif()

if(VORNEL_BUILD_TESTS AND WIN32)
  # Not run by ctest: scripts/bench-helper.sh times the uninstall record
  # lookup over 1,000 and 5,000 entries per view with it under Wine.
  add_executable(uninstall_lookup_benchmark EXCLUDE_FROM_ALL benchmarks/uninstall_lookup_benchmark.cpp)
  target_link_libraries(uninstall_lookup_benchmark PRIVATE vornel_persistent_store)
  target_include_directories(uninstall_lookup_benchmark PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_options(uninstall_lookup_benchmark PRIVATE -municode)
endif()
