# The transaction journal document and the error and identity types shared by
# the journal and the handle-relative file operations.
vornel_library(journal
  SOURCES
    runtime/transaction_journal_error.h runtime/transaction_journal_error.cpp
    runtime/file_identity.h
    runtime/transaction_journal_document.h runtime/transaction_journal_document.cpp
  LIBS vornel_runtime)

vornel_test(runtime_journal_document_test SOURCES tests/runtime/journal_document_test.cpp LIBS vornel_journal)
