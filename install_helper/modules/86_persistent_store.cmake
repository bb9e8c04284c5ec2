# The registry store of protected transactions, its key audits, the resolver
# claim mutex, the protected helper endpoint locator, the uninstall record
# locator and the installed target's identity marker.
vornel_library(persistent_store WINDOWS
  SOURCES
    windows/registry_key_security.h windows/registry_key_security.cpp
    windows/persistent_transaction_store.h windows/persistent_transaction_store.cpp
    windows/protected_helper_locator.h windows/protected_helper_locator.cpp
    windows/uninstall_record_locator.h windows/uninstall_record_locator.cpp
    windows/install_identity.h windows/install_identity.cpp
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
