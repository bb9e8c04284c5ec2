# The recovery tasks against the system's Task Scheduler, with the probe that
# stands for the host a task or the direct start runs.
if(VORNEL_BUILD_TESTS AND WIN32)
  add_executable(recovery_host_probe tests/windows/support/recovery_host_probe.cpp)
  target_link_options(recovery_host_probe PRIVATE -municode)
endif()

vornel_test(windows_recovery_tasks_test WINDOWS
  SOURCES tests/windows/recovery_tasks_test.cpp tests/windows/support/task_scheduler_fake.h
  LIBS vornel_recovery
  TIMEOUT 300)
if(VORNEL_BUILD_TESTS AND WIN32)
  add_dependencies(windows_recovery_tasks_test recovery_host_probe)
  target_compile_definitions(windows_recovery_tasks_test PRIVATE
    VORNEL_RECOVERY_HOST_PROBE="$<TARGET_FILE:recovery_host_probe>")
endif()
