vornel_library(windows WINDOWS
  SOURCES
    windows/platform_probe.cpp
  LIBS vornel_runtime)

vornel_test(windows_smoke_test WINDOWS SOURCES tests/windows/smoke_test.cpp LIBS vornel_windows)
