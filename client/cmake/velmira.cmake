# While several areas are being written at once, a module file may name a
# source that is not there yet. Developer builds skip such a target with a
# warning so the other areas still configure; the test script builds with
# VELMIRA_STRICT=ON, where a missing source is an error.
option(VELMIRA_STRICT "Fail the configure step when a declared source is missing" OFF)
function(_velmira_sources_present out_var kind name)
  set(${out_var} TRUE PARENT_SCOPE)
  if(VELMIRA_STRICT)
    return()
  endif()
  foreach(src IN LISTS ARGN)
    if(NOT IS_ABSOLUTE "${src}" AND NOT EXISTS "${PROJECT_SOURCE_DIR}/${src}")
      message(WARNING "velmira: skipping ${kind} ${name}: ${src} does not exist yet")
      set(${out_var} FALSE PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

# The features, each a folder of its own with its layers inside
# (mail/pages/...); client/README.md maps them.
set(VELMIRA_FEATURE_FOLDERS mail assistant radar course_site timetable campus study user home)

# velmira_module(<name> SOURCES ... [LIBS ...] [QML_URI uri QML_FILES ... RESOURCES ...])
#   A static library velmira_<name>; sources include headers by their path from
#   client/ ("core/instant.h"). Every module is linked into the application.
#   With QML_URI the module is also a static QML module: its plugin target is
#   velmira_<name>plugin, and whatever loads its QML (the application, a
#   screen test) links that target and imports it once with
#   Q_IMPORT_QML_PLUGIN(<uri with dots as underscores>Plugin), e.g.
#   Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin).
#   RESOURCE_PREFIX (default /) places the module's files in the resources;
#   with /qt-project.org/imports, a prefix every QML engine searches by default
#   (Qt 6.4 does not search qrc:/), `import <uri>` works with no extra import
#   path, which a module imported by other modules' QML needs.
function(velmira_module name)
  cmake_parse_arguments(M "" "QML_URI;RESOURCE_PREFIX" "SOURCES;LIBS;QML_FILES;RESOURCES" ${ARGN})
  if(NOT M_RESOURCE_PREFIX)
    set(M_RESOURCE_PREFIX /)
  endif()
  _velmira_sources_present(present module ${name} ${M_SOURCES} ${M_QML_FILES} ${M_RESOURCES})
  if(NOT present)
    return()
  endif()
  set(target velmira_${name})
  add_library(${target} STATIC ${M_SOURCES})
  target_include_directories(${target} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${target} PUBLIC ${M_LIBS})
  if(M_QML_URI)
    # A file in a feature's folder keeps the path it has inside the feature
    # (mail/pages/MailPage.qml), so the module's resource paths do not name the
    # feature folder and C++ that loads a page by its qrc: path finds it.
    foreach(file IN LISTS M_QML_FILES M_RESOURCES)
      foreach(feature IN LISTS VELMIRA_FEATURE_FOLDERS)
        if(file MATCHES "^${feature}/(.+)$")
          set_source_files_properties(${file} PROPERTIES QT_RESOURCE_ALIAS "${CMAKE_MATCH_1}")
        endif()
      endforeach()
    endforeach()
    # Each module's qmldir gets a folder of its own, named after the URI.
    string(REPLACE "." "/" qml_path "${M_QML_URI}")
    qt_add_qml_module(${target}
      URI ${M_QML_URI}
      VERSION 1.0
      OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/qml/${qml_path}"
      RESOURCE_PREFIX ${M_RESOURCE_PREFIX}
      QML_FILES ${M_QML_FILES}
      RESOURCES ${M_RESOURCES}
      # Every module's C++ types speak in QtQuick's types (colours, items);
      # declared, qmllint resolves them.
      DEPENDENCIES QtQuick
      NO_PLUGIN_OPTIONAL)
    # The generated type registrations include each header by its file name.
    set(header_dirs)
    foreach(source IN LISTS M_SOURCES)
      if(source MATCHES "\\.h$")
        get_filename_component(dir "${PROJECT_SOURCE_DIR}/${source}" DIRECTORY)
        list(APPEND header_dirs "${dir}")
      endif()
    endforeach()
    list(REMOVE_DUPLICATES header_dirs)
    target_include_directories(${target} PRIVATE ${header_dirs})
    set_property(GLOBAL APPEND PROPERTY VELMIRA_APP_LIBRARIES ${target}plugin)
  endif()
  set_property(GLOBAL APPEND PROPERTY VELMIRA_APP_LIBRARIES ${target})
endfunction()

# velmira_loadable_library(<name> SOURCES ... [LIBS ...]): a library the
#   program loads when first needed (core/loadable_library.h) instead of
#   linking it, for code that drags heavy libraries into every start. It
#   exports one extern "C" entry and lands in the build folder beside the
#   program and the tests, where they look for it first. The program, every
#   test and every benchmark depend on all of them through
#   velmira_loadable_libraries, so whatever reaches such code finds it built.
add_custom_target(velmira_loadable_libraries)
function(velmira_loadable_library name)
  cmake_parse_arguments(L "" "" "SOURCES;LIBS" ${ARGN})
  _velmira_sources_present(present loadable ${name} ${L_SOURCES})
  if(NOT present)
    return()
  endif()
  add_library(${name} MODULE ${L_SOURCES})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PRIVATE ${L_LIBS})
  # The program's own code is not there for a loaded library to call: a
  # reference to it would fail at first use, so it fails the link instead.
  # (The sanitizer runtimes of the fuzz build are the program's too.)
  if(NOT VELMIRA_FUZZ)
    target_link_options(${name} PRIVATE "LINKER:-z,defs")
  endif()
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}")
  add_dependencies(velmira_loadable_libraries ${name})
  set_property(GLOBAL APPEND PROPERTY VELMIRA_LOADABLE_LIBRARY_TARGETS ${name})
endfunction()

# velmira_test(<name> SOURCES ... [LIBS ...] [ENV VAR=value ...] [LABELS ...] [TIMEOUT s] [WRAPPER command ...])
#   WRAPPER runs the test inside another program (a session bus of its own, say).
#   A Qt Test executable registered with ctest. Screens render offscreen unless
#   the test's ENV says otherwise (web views run under the X server of test.sh).
function(velmira_test name)
  if(NOT VELMIRA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;ENV;LABELS;ARGS;WRAPPER" ${ARGN})
  _velmira_sources_present(present test ${name} ${T_SOURCES})
  if(NOT present)
    return()
  endif()
  qt_add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE Qt6::Test ${T_LIBS})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")
  # Loaded, not linked, by whatever reaches their code.
  add_dependencies(${name} velmira_loadable_libraries)
  add_test(NAME ${name} COMMAND ${T_WRAPPER} $<TARGET_FILE:${name}> ${T_ARGS})
  set(env "QT_QPA_PLATFORM=offscreen" "VELMIRA_TEST_OUTPUT=${PROJECT_BINARY_DIR}/test-output")
  list(APPEND env ${T_ENV})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}")
  # Labels select a part of the suite (ctest -L screens): the area is the
  # module file declaring the test, the kind follows from what it runs on.
  get_filename_component(area "${CMAKE_CURRENT_LIST_FILE}" NAME_WE)
  set(labels ${T_LABELS} ${area})
  if(T_ENV MATCHES "QT_QPA_PLATFORM=xcb")
    list(APPEND labels web-engine)
  endif()
  if("velmira_mail_peers" IN_LIST T_LIBS)
    list(APPEND labels mail-peer)
  endif()
  if(T_LIBS MATCHES "plugin(;|$)|velmira_shell_test_support")
    list(APPEND labels screens)
  endif()
  list(REMOVE_DUPLICATES labels)
  set_tests_properties(${name} PROPERTIES LABELS "${labels}")
  if(T_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT})
  endif()
endfunction()

# velmira_benchmark(<name> SOURCES ... [LIBS ...]): built with the tests, never
# run by ctest; scripts/bench.sh runs them and prints their timings.
function(velmira_benchmark name)
  if(NOT VELMIRA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  _velmira_sources_present(present benchmark ${name} ${B_SOURCES})
  if(NOT present)
    return()
  endif()
  qt_add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE Qt6::Test ${B_LIBS})
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")
  add_dependencies(${name} velmira_loadable_libraries)
  set_property(GLOBAL APPEND PROPERTY VELMIRA_BENCHMARKS ${name})
  if(NOT TARGET benchmarks)
    add_custom_target(benchmarks)
  endif()
  add_dependencies(benchmarks ${name})
endfunction()
