# The install side: the request rules that need no system (executable path,
# path containment, the expected payload identity), the caller and target
# authority checks, the install authorizers and the prepared directory
# transactions the install session drives.
vornel_library(install_side_runtime
  SOURCES runtime/install_authority.h runtime/install_authority.cpp
  LIBS vornel_front_runtime vornel_journal vornel_runtime)

vornel_test(runtime_install_authority_test
  SOURCES tests/runtime/install_authority_test.cpp
  LIBS vornel_install_side_runtime)

if(WIN32)
  # The installed identity check converts its texts with the same rule.
  target_link_libraries(vornel_persistent_store PUBLIC vornel_install_side_runtime)
endif()

vornel_library(install_side WINDOWS
  SOURCES
    windows/failure_event.h
    windows/caller_target_authority.h windows/caller_target_authority.cpp
    windows/prepared_transactions.h windows/prepared_transactions.cpp
    windows/install_authorizers.h windows/install_authorizers.cpp
  LIBS vornel_install_side_runtime vornel_recovery vornel_persistent_store vornel_file_transaction
       vornel_verified_relaunch vornel_staging vornel_trust advapi32)
if(WIN32)
  # The front builds the authorizers for its pipe sessions.
  target_link_libraries(vornel_front PUBLIC vornel_install_side)
endif()
