# Recovery decisions that need no system: attempt answers, statuses, the
# pending-resolution retry loop and budget, the at-most-once relaunch order
# and the recovery hosts' exit codes.
vornel_library(recovery_runtime
  SOURCES runtime/recovery_decisions.h runtime/recovery_decisions.cpp
  LIBS vornel_persistent_runtime vornel_front_runtime)

vornel_test(runtime_recovery_decisions_test
  SOURCES tests/runtime/recovery_decisions_test.cpp
  LIBS vornel_recovery_runtime vornel_runtime_test_support)

# The recovery checks beside the target and the recovery coordinator: status
# queries, pending-install resolution, recovery attempts and the autonomous
# recovery of a host.
vornel_library(recovery WINDOWS
  SOURCES
    windows/recovery/recovery_checks.h windows/recovery/recovery_checks.cpp
    windows/recovery/persistent_recovery_coordinator.h windows/recovery/persistent_recovery_coordinator.cpp
    windows/recovery/task_scheduler.h windows/recovery/task_scheduler.cpp
    windows/recovery/recovery_host.h windows/recovery/recovery_host.cpp
    windows/recovery/portable_recovery_task.h windows/recovery/portable_recovery_task.cpp
  LIBS vornel_recovery_runtime vornel_persistent_store vornel_file_transaction vornel_trust vornel_verified_relaunch vornel_relaunch
       vornel_staging taskschd ole32 oleaut32 advapi32)
if(WIN32)
  target_link_libraries(vornel_front PUBLIC vornel_recovery)
endif()

vornel_test(windows_persistent_recovery_test WINDOWS
  SOURCES tests/windows/persistent_recovery_test.cpp tests/windows/support/registry_test_support.h
          tests/windows/support/signed_payload.h tests/windows/support/trust_fixtures.h
  LIBS vornel_recovery vornel_staging
  TIMEOUT 400)
if(VORNEL_BUILD_TESTS AND WIN32)
  add_dependencies(windows_persistent_recovery_test vornel_trust_probes)
  target_compile_definitions(windows_persistent_recovery_test PRIVATE
    VORNEL_TRUST_PROBES="${CMAKE_BINARY_DIR}/trust-probes")
endif()
