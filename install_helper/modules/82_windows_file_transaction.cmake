# The journalled directory swap, process liveness and the recovery executor
# that finishes or undoes an interrupted swap from its journal.
vornel_library(file_transaction WINDOWS
  SOURCES
    windows/file_transaction.h windows/file_transaction.cpp
    windows/recovery_executor.h windows/recovery_executor.cpp
  LIBS vornel_files vornel_trust)

vornel_test(windows_file_transaction_test WINDOWS
  SOURCES tests/windows/file_transaction_test.cpp tests/windows/swap_test_support.h
  LIBS vornel_file_transaction vornel_staging)
