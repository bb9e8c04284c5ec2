# Handle-relative file operations and the durable transaction journal.
vornel_library(files WINDOWS
  SOURCES
    windows/files/unique_handle.h
    windows/files/handle_relative_files.h windows/files/handle_relative_files.cpp
    windows/files/transaction_journal.h windows/files/transaction_journal.cpp
  LIBS vornel_journal)

vornel_test(windows_file_probe_test WINDOWS
  SOURCES tests/windows/file_probe_test.cpp tests/windows/file_test_support.h
  LIBS vornel_files)
vornel_test(windows_handle_relative_files_test WINDOWS
  SOURCES tests/windows/handle_relative_files_test.cpp tests/windows/file_test_support.h
  LIBS vornel_files)
vornel_test(windows_transaction_journal_test WINDOWS
  SOURCES tests/windows/transaction_journal_test.cpp tests/windows/file_test_support.h
  LIBS vornel_files)
