# The registry store of protected transactions, its key audits and the
# resolver claim mutex.
vornel_library(persistent_store WINDOWS
  SOURCES
    windows/registry_key_security.h windows/registry_key_security.cpp
    windows/persistent_transaction_store.h windows/persistent_transaction_store.cpp
  LIBS vornel_persistent_runtime vornel_file_transaction vornel_trust advapi32)

vornel_test(windows_persistent_store_test WINDOWS
  SOURCES tests/windows/persistent_store_test.cpp tests/windows/support/registry_test_support.h
          tests/windows/support/restricted_child.h
  LIBS vornel_persistent_store
  TIMEOUT 300)
