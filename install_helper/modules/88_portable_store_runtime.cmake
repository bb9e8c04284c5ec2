# The per-user store's rules that need no file system: the exact-user DACL
# rule, the file-pair crash decision, portable record and claim validators and
# forward rules, the transaction locator, the index binding and the stable
# recovery host endpoint.
vornel_library(portable_store_runtime
  SOURCES
    runtime/portable_store_rules.h runtime/portable_store_rules.cpp
    runtime/portable_recovery_endpoint.h runtime/portable_recovery_endpoint.cpp
  LIBS vornel_persistent_runtime vornel_front_runtime)

vornel_test(runtime_portable_store_rules_test
  SOURCES tests/runtime/portable_store_rules_test.cpp
  LIBS vornel_portable_store_runtime vornel_runtime_test_support)

# The per-user store on Windows: exact-user storage, durable file pairs, the
# store with its index folders, records, claims and locators. The persistent
# transaction store holds one under a portable policy.
vornel_library(portable_store WINDOWS
  SOURCES
    windows/portable/portable_user_storage.h windows/portable/portable_user_storage.cpp
    windows/portable/portable_transaction_store.h windows/portable/portable_transaction_store.cpp
    windows/portable/portable_recovery_host.h windows/portable/portable_recovery_host.cpp
  LIBS vornel_portable_store_runtime vornel_trust vornel_policy_windows vornel_staging shell32 ole32 advapi32)
if(WIN32)
  target_link_libraries(vornel_persistent_store PUBLIC vornel_portable_store)
endif()

vornel_test(windows_portable_store_test WINDOWS
  SOURCES tests/windows/portable_store_test.cpp tests/windows/support/portable_store_support.h
  LIBS vornel_persistent_store
  TIMEOUT 300)
