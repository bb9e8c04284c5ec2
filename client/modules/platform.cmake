# The layer for facilities that Qt or this machine lack, each an interface
# with a real implementation and a fake in tests/support.
velmira_module(platform
  SOURCES
    platform/known_folders.h platform/known_folders.cpp
    platform/private_folder.h platform/private_folder.cpp
    platform/process_memory.h platform/process_memory.cpp
    platform/single_instance.h platform/single_instance.cpp
    platform/termination_signals.h platform/termination_signals.cpp
  LIBS Qt6::Core Qt6::Network velmira_core)

velmira_test(tst_known_folders SOURCES tests/tst_known_folders.cpp LIBS velmira_platform)
velmira_test(tst_process_memory SOURCES tests/tst_process_memory.cpp LIBS velmira_platform)
