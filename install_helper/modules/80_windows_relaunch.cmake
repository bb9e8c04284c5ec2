# Starting the relaunched application: the caller-token and the plain process
# launchers.
vornel_library(relaunch WINDOWS
  SOURCES
    windows/transactions/relaunch_error.h
    windows/transactions/process_launchers.h windows/transactions/process_launchers.cpp
  LIBS vornel_helper_base userenv advapi32)

if(VORNEL_BUILD_TESTS AND WIN32)
  # The stand-in application the relaunch tests start; it records how it was
  # started beside itself.
  add_executable(relaunch_probe tests/windows/support/relaunch_probe.cpp)
  set(VORNEL_RELAUNCH_PROBE "$<TARGET_FILE:relaunch_probe>")
endif()

vornel_test(windows_process_launchers_test WINDOWS
  SOURCES tests/windows/process_launchers_test.cpp tests/windows/file_test_support.h
  LIBS vornel_relaunch)
if(VORNEL_BUILD_TESTS AND WIN32)
  add_dependencies(windows_process_launchers_test relaunch_probe)
  target_compile_definitions(windows_process_launchers_test PRIVATE
    VORNEL_RELAUNCH_PROBE_NAME=L"$<TARGET_FILE_NAME:relaunch_probe>")
endif()
