# Runs test executables that sign in against the fakes and read mail from
# Dovecot with every category of the client on, then fails when their log
# holds one of the secrets their fixtures use: passwords, tokens, the course
# site's session cookie, a mail body.
# Run as a test: cmake -DTESTS=<exe>|<exe>... -DOUTPUT_DIR=<dir> -P scan_log_secrets.cmake
if(NOT TESTS OR NOT OUTPUT_DIR)
  message(FATAL_ERROR "TESTS and OUTPUT_DIR must be set")
endif()
string(REPLACE "|" ";" tests "${TESTS}")

# The fixtures' secrets (tests/support/shell_session_fixture.cpp,
# tests/support/mail_peers.cpp, tests/tst_app_session_controller.cpp,
# tests/tst_mail_screens.cpp); sessions of the fake course site are "sess<n>".
set(secrets
  "secret pass" " pa ss " "old password" "secret-1" " blank first"
  "tok-1" "tok-2" "MoodleSession=sess" "=sess1" "The body is here.")

function(find_secrets text out)
  set(found "")
  foreach(secret IN LISTS secrets)
    string(FIND "${text}" "${secret}" at)
    if(at GREATER -1)
      list(APPEND found "'${secret}'")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The scan itself must see a planted secret, or a clean result means nothing.
find_secrets("velmira.session: login failed for alice with secret-1" planted)
if(NOT planted)
  message(FATAL_ERROR "the scan misses a planted secret")
endif()

file(MAKE_DIRECTORY "${OUTPUT_DIR}")
set(failures "")
set(categories_on FALSE)
foreach(test IN LISTS tests)
  get_filename_component(name "${test}" NAME)
  set(log "${OUTPUT_DIR}/${name}.log")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env "QT_LOGGING_RULES=velmira.*=true"
      "QT_MESSAGE_PATTERN=%{category}: %{message}" QT_QPA_PLATFORM=offscreen
      "VELMIRA_TEST_OUTPUT=${OUTPUT_DIR}/${name}" "${test}"
    OUTPUT_FILE "${log}" ERROR_FILE "${log}.stderr" RESULT_VARIABLE result TIMEOUT 600)
  file(READ "${log}" out)
  file(READ "${log}.stderr" err)
  set(text "${out}${err}")
  if(NOT result EQUAL 0)
    string(APPEND failures "\n  ${name} failed under full logging (${result}); see ${log}")
  endif()
  if(text MATCHES "velmira\\.[a-z]+: ")
    set(categories_on TRUE)
  endif()
  find_secrets("${text}" found)
  if(found)
    string(REPLACE ";" ", " found "${found}")
    string(APPEND failures "\n  ${name} logged ${found}; see ${log}")
  endif()
endforeach()

# Proof that the categories were on: the transport logs every call.
if(NOT categories_on)
  string(APPEND failures "\n  nothing was logged in the client's categories")
endif()
if(failures)
  message(FATAL_ERROR "the debug log is not clean:${failures}")
endif()
message(STATUS "no test secret in the debug log of ${tests}")
