# Fails when a catch-all handler of the client (outside its tests) is empty:
# every `catch (...)` handles the failure, reports it or throws it on. A
# comment alone is no handling.
# Run as a test: cmake -DCLIENT_DIR=<client/> -P check_catch_all.cmake
if(NOT CLIENT_DIR)
  message(FATAL_ERROR "CLIENT_DIR is not set")
endif()

file(GLOB_RECURSE sources RELATIVE "${CLIENT_DIR}" "${CLIENT_DIR}/*.h" "${CLIENT_DIR}/*.cpp")
set(violations "")
foreach(source IN LISTS sources)
  if(source MATCHES "^tests/")
    continue()
  endif()
  file(READ "${CLIENT_DIR}/${source}" text)
  if(NOT text MATCHES "catch[ \t\r\n]*\\([ \t\r\n]*\\.\\.\\.")
    continue()
  endif()
  # List separators and brackets in the text would split or glue the matches.
  string(REPLACE ";" "@semicolon@" text "${text}")
  string(REPLACE "[" "@open@" text "${text}")
  string(REPLACE "]" "@close@" text "${text}")
  # A handler up to its first closing brace: an empty one has none inside.
  string(REGEX MATCHALL "catch[ \t\r\n]*\\([ \t\r\n]*\\.\\.\\.[ \t\r\n]*\\)[ \t\r\n]*{[^{}]*}" handlers "${text}")
  foreach(handler IN LISTS handlers)
    string(REGEX REPLACE "^[^{]*{(.*)}$" "\\1" body "${handler}")
    string(REGEX REPLACE "//[^\n]*" "" body "${body}")
    string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" body "${body}")
    string(STRIP "${body}" body)
    if(body STREQUAL "")
      string(REGEX REPLACE "[ \t\r\n]+" " " shown "${handler}")
      string(REPLACE "@semicolon@" ";" shown "${shown}")
      string(APPEND violations "\n  ${source}: ${shown}")
    endif()
  endforeach()
endforeach()

if(violations)
  message(FATAL_ERROR "empty catch-all handlers:${violations}")
endif()
message(STATUS "every catch-all handler does something")
