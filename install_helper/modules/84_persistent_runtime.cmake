# The documents of persistent transactions: the transaction record and the
# resolver claim, the names derived from them, the uninstall record text and
# the installation identity marker check.
vornel_library(persistent_runtime
  SOURCES
    runtime/persistent_transaction_record.h runtime/persistent_transaction_record.cpp
    runtime/install_identity_texts.h runtime/install_identity_texts.cpp
  LIBS vornel_front_runtime vornel_journal)

vornel_test(runtime_persistent_documents_test
  SOURCES tests/runtime/persistent_documents_test.cpp
  LIBS vornel_persistent_runtime)
