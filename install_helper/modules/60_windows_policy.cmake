# The Windows stage of the sealed helper policy.
vornel_library(policy_windows WINDOWS
  SOURCES
    windows/front/helper_policy_windows.h windows/front/helper_policy_windows.cpp
  LIBS vornel_runtime)

vornel_test(windows_helper_policy_test WINDOWS
  SOURCES tests/windows/helper_policy_windows_test.cpp
  LIBS vornel_policy_windows vornel_runtime_test_support)
