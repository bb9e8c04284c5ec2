vornel_test(windows_smoke_test WINDOWS SOURCES tests/windows/smoke_test.cpp LIBS vornel_runtime)
