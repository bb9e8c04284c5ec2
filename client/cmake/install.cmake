# The installed layout: the program in bin/, the libraries it loads when
# first needed in a private folder of lib/, and what the desktop needs to
# list, label and file its windows under share/.
include(GNUInstallDirs)

set(VELMIRA_APP_ID "cn.edu.zuvi.Velmira")
set(VELMIRA_PRIVATE_LIBDIR "${CMAKE_INSTALL_LIBDIR}/velmira")
# The private folder as seen from the program's own, so a copy of the
# installed tree anywhere finds its libraries.
file(RELATIVE_PATH VELMIRA_PRIVATE_LIBDIR_FROM_BIN
  "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${VELMIRA_PRIVATE_LIBDIR}")

function(velmira_install_program target)
  if(TARGET velmira_core)
    target_compile_definitions(velmira_core PRIVATE
      VELMIRA_PRIVATE_LIBRARY_DIR="${VELMIRA_PRIVATE_LIBDIR_FROM_BIN}")
  endif()
  # Built with the installed search path: a build-tree path padded for the
  # install step to rewrite would be a row of empty entries, which the loader
  # reads as the current folder.
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${VELMIRA_PRIVATE_LIBDIR_FROM_BIN}"
    BUILD_WITH_INSTALL_RPATH ON)
  target_link_options(${target} PRIVATE "LINKER:--enable-new-dtags")
  install(TARGETS ${target} RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")

  get_property(loadable GLOBAL PROPERTY VELMIRA_LOADABLE_LIBRARY_TARGETS)
  foreach(library IN LISTS loadable)
    set_target_properties(${library} PROPERTIES INSTALL_RPATH "$ORIGIN" BUILD_WITH_INSTALL_RPATH ON)
    install(TARGETS ${library} LIBRARY DESTINATION "${VELMIRA_PRIVATE_LIBDIR}")
  endforeach()

  # The brand mark in the brand colour, as the window icon draws it.
  file(READ "${PROJECT_SOURCE_DIR}/assets/user/user_logo.svg" mark)
  string(REPLACE "fill=\"#000000\"" "fill=\"#005BAC\"" mark "${mark}")
  file(WRITE "${PROJECT_BINARY_DIR}/packaging/${VELMIRA_APP_ID}.svg" "${mark}")
  configure_file("${PROJECT_SOURCE_DIR}/packaging/velmira.desktop.in"
    "${PROJECT_BINARY_DIR}/packaging/${VELMIRA_APP_ID}.desktop" @ONLY)
  configure_file("${PROJECT_SOURCE_DIR}/packaging/velmira.metainfo.xml.in"
    "${PROJECT_BINARY_DIR}/packaging/${VELMIRA_APP_ID}.metainfo.xml" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/packaging/${VELMIRA_APP_ID}.desktop"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
  install(FILES "${PROJECT_BINARY_DIR}/packaging/${VELMIRA_APP_ID}.metainfo.xml"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")
  install(FILES "${PROJECT_BINARY_DIR}/packaging/${VELMIRA_APP_ID}.svg"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps")
endfunction()

if(VELMIRA_BUILD_TESTS)
  add_test(NAME installed_program
    COMMAND "${PROJECT_SOURCE_DIR}/tests/installed_program_test.sh" "${PROJECT_BINARY_DIR}")
  set_tests_properties(installed_program PROPERTIES TIMEOUT 180 LABELS "install")
endif()
