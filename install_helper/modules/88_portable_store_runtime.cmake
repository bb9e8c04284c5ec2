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
