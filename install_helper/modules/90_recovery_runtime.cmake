# Recovery decisions that need no system: attempt answers, statuses, the
# pending-resolution retry loop and budget, the at-most-once relaunch order
# and the recovery hosts' exit codes.
vornel_library(recovery_runtime
  SOURCES runtime/recovery_decisions.h runtime/recovery_decisions.cpp
  LIBS vornel_persistent_runtime vornel_front_runtime)

vornel_test(runtime_recovery_decisions_test
  SOURCES tests/runtime/recovery_decisions_test.cpp
  LIBS vornel_recovery_runtime vornel_runtime_test_support)
