# libFuzzer targets for every reader of outside content, built in a folder of
# their own (scripts/test.sh: build/client-fuzz) with clang, AddressSanitizer
# and UndefinedBehaviorSanitizer over the readers' libraries. ctest runs each
# for VELMIRA_FUZZ_SECONDS from its seed corpus (tests/fuzz/corpus/<target>),
# each on a core of its own, all side by side (scripts/test.sh); new inputs
# go to the build folder, never into the tree. A longer run:
#   build/client-fuzz/<target> -max_total_time=600 <dir> tests/fuzz/corpus/<target>
option(VELMIRA_FUZZ "Build the libFuzzer targets (clang, sanitizers)" OFF)
set(VELMIRA_FUZZ_SECONDS 120 CACHE STRING "How long ctest runs each fuzz target")

if(VELMIRA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELMIRA_FUZZ needs clang (libFuzzer)")
  endif()
  enable_testing()
  add_custom_target(velmira_fuzzers)
endif()

# velmira_fuzz(<name> SOURCES ... LIBS ...): tests/fuzz/<name>.cpp and its
# corpus; the libraries must have been compiled with -fsanitize=fuzzer-no-link
# and the sanitizers, as the fuzz folder's CMAKE_CXX_FLAGS does.
function(velmira_fuzz name)
  if(NOT VELMIRA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(velmira_fuzzers ${name})
  set(work "${PROJECT_BINARY_DIR}/fuzz-work/${name}")
  file(MAKE_DIRECTORY "${work}/corpus" "${work}/artifacts")
  add_test(NAME ${name}
    COMMAND ${name} -max_total_time=${VELMIRA_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=0
      -artifact_prefix=${work}/artifacts/ "${work}/corpus" "${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${name}")
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 300
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:quarantine_size_mb=64;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endfunction()

velmira_fuzz(fuzz_mail_mime SOURCES tests/fuzz/fuzz_mail_mime.cpp LIBS velmira_mail_engine)
# The MIME library sits in the mail bridge (declared in mail_engine.cmake),
# loaded from beside the target.
if(TARGET fuzz_mail_mime)
  add_dependencies(fuzz_mail_mime velmira_mail_bridge)
endif()
velmira_fuzz(fuzz_mail_html SOURCES tests/fuzz/fuzz_mail_html.cpp LIBS velmira_mail_engine velmira_mail_screen_rules)
velmira_fuzz(fuzz_html_pages SOURCES tests/fuzz/fuzz_html_pages.cpp LIBS velmira_html velmira_timetable velmira_moodle)
velmira_fuzz(fuzz_json SOURCES tests/fuzz/fuzz_json.cpp LIBS velmira_json_value velmira_course_models velmira_moodle)
velmira_fuzz(fuzz_assistant_stream SOURCES tests/fuzz/fuzz_assistant_stream.cpp LIBS velmira_assistant_gateway)
velmira_fuzz(fuzz_http_headers SOURCES tests/fuzz/fuzz_http_headers.cpp LIBS velmira_web_cookies velmira_services_base)
velmira_fuzz(fuzz_safe_names SOURCES tests/fuzz/fuzz_safe_names.cpp LIBS velmira_services_base velmira_mail_screen_rules)
velmira_fuzz(fuzz_office_documents SOURCES tests/fuzz/fuzz_office_documents.cpp
  LIBS velmira_study_skill velmira_mail_radar_attachments velmira_media)
