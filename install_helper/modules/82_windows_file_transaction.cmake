# The journalled directory swap, process liveness and the recovery executor
# that finishes or undoes an interrupted swap from its journal.
vornel_library(file_transaction WINDOWS
  SOURCES
    windows/transactions/file_transaction.h windows/transactions/file_transaction.cpp
    windows/transactions/recovery_executor.h windows/transactions/recovery_executor.cpp
  LIBS vornel_files vornel_trust)

vornel_test(windows_file_transaction_test WINDOWS
  SOURCES tests/windows/file_transaction_test.cpp tests/windows/swap_test_support.h
  LIBS vornel_file_transaction vornel_staging)
vornel_test(windows_recovery_executor_test WINDOWS
  SOURCES tests/windows/recovery_executor_test.cpp tests/windows/swap_test_support.h
  LIBS vornel_file_transaction vornel_staging)
vornel_test(windows_swap_crash_test WINDOWS
  SOURCES tests/windows/swap_crash_test.cpp tests/windows/swap_test_support.h
  LIBS vornel_file_transaction vornel_staging
  TIMEOUT 300)

# The verified relaunch of the installed application.
vornel_library(verified_relaunch WINDOWS
  SOURCES windows/transactions/verified_relaunch.h windows/transactions/verified_relaunch.cpp
  LIBS vornel_trust vornel_relaunch)

if(VORNEL_BUILD_TESTS AND WIN32)
  # The relaunch probe signed by the test publisher, for relaunches the real
  # verifier must prove.
  set(VORNEL_SIGNED_RELAUNCH_PROBE "${CMAKE_BINARY_DIR}/relaunch-probes/signed.exe")
  vornel_sign_test_binary(relaunch_probe "${VORNEL_SIGNED_RELAUNCH_PROBE}" publisher)
  add_custom_target(vornel_signed_relaunch_probe DEPENDS "${VORNEL_SIGNED_RELAUNCH_PROBE}")
endif()

vornel_test(windows_verified_relaunch_test WINDOWS
  SOURCES tests/windows/verified_relaunch_test.cpp tests/windows/support/trust_fixtures.h
  LIBS vornel_verified_relaunch)
if(VORNEL_BUILD_TESTS AND WIN32)
  add_dependencies(windows_verified_relaunch_test vornel_signed_relaunch_probe vornel_trust_probes)
  target_compile_definitions(windows_verified_relaunch_test PRIVATE
    VORNEL_TRUST_PROBES="${CMAKE_BINARY_DIR}/trust-probes"
    VORNEL_SIGNED_RELAUNCH_PROBE="${VORNEL_SIGNED_RELAUNCH_PROBE}")
endif()

vornel_test(windows_restaged_swap_test WINDOWS
  SOURCES tests/windows/restaged_swap_test.cpp tests/windows/swap_test_support.h
  LIBS vornel_file_transaction vornel_staging vornel_zip_test_support)
if(VORNEL_BUILD_TESTS AND WIN32)
  add_dependencies(windows_restaged_swap_test vornel_signed_relaunch_probe)
  target_compile_definitions(windows_restaged_swap_test PRIVATE
    VORNEL_TRUST_PROBES="${CMAKE_BINARY_DIR}/trust-probes"
    VORNEL_SIGNED_RELAUNCH_PROBE="${VORNEL_SIGNED_RELAUNCH_PROBE}")
endif()

if(VORNEL_BUILD_TESTS AND WIN32)
  # Not run by ctest: scripts/bench-helper.sh times swaps of 1,000 and 10,000
  # files with it under Wine.
  add_executable(swap_benchmark EXCLUDE_FROM_ALL benchmarks/swap_benchmark.cpp)
  target_link_libraries(swap_benchmark PRIVATE vornel_file_transaction)
  target_include_directories(swap_benchmark PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_options(swap_benchmark PRIVATE -municode)
  add_dependencies(swap_benchmark vornel_signed_relaunch_probe)
endif()
