# The helper program itself: a program without a window or console (the
# window subsystem, the same wmain entry), with its version resource and
# manifest, and a load configuration that keeps its imports to System32;
# and the test that reads all of that back from the built file.
if(WIN32)
  enable_language(RC)
  add_executable(vornel_install_helper windows/front/main.cpp windows/front/load_config.cpp windows/front/vornel_install_helper.rc)
  get_property(vornel_libs GLOBAL PROPERTY VORNEL_WINDOWS_LIBRARIES)
  target_link_libraries(vornel_install_helper PRIVATE ${vornel_libs})
  target_include_directories(vornel_install_helper PRIVATE "${PROJECT_SOURCE_DIR}")
  target_compile_definitions(vornel_install_helper PRIVATE
    VORNEL_VERSION_MAJOR=${PROJECT_VERSION_MAJOR} VORNEL_VERSION_MINOR=${PROJECT_VERSION_MINOR}
    VORNEL_VERSION_PATCH=${PROJECT_VERSION_PATCH})
  set_property(SOURCE windows/front/vornel_install_helper.rc APPEND PROPERTY OBJECT_DEPENDS
    "${PROJECT_SOURCE_DIR}/windows/front/vornel_install_helper.manifest")
  target_link_options(vornel_install_helper PRIVATE -municode -mwindows)
  # The patch below is part of making the file: a changed script links anew.
  set_property(TARGET vornel_install_helper APPEND PROPERTY LINK_DEPENDS
    "${PROJECT_SOURCE_DIR}/cmake/set_load_config.sh")
  # Released stripped; the debug information goes to a file beside it,
  # linked by name, for the tests and for reading crash dumps.
  add_custom_command(TARGET vornel_install_helper POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug "$<TARGET_FILE:vornel_install_helper>"
            "$<TARGET_FILE:vornel_install_helper>.debug"
    COMMAND ${CMAKE_STRIP} --strip-all "$<TARGET_FILE:vornel_install_helper>"
    COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=$<TARGET_FILE:vornel_install_helper>.debug
            "$<TARGET_FILE:vornel_install_helper>"
    COMMAND sh "${PROJECT_SOURCE_DIR}/cmake/set_load_config.sh" ${CMAKE_NM}
            "$<TARGET_FILE:vornel_install_helper>.debug" "$<TARGET_FILE:vornel_install_helper>" 112
    WORKING_DIRECTORY "$<TARGET_FILE_DIR:vornel_install_helper>"
    VERBATIM)
endif()

vornel_test(windows_helper_executable_test WINDOWS
  SOURCES tests/windows/helper_executable_test.cpp
  LIBS vornel_runtime version imagehlp)
if(VORNEL_BUILD_TESTS AND WIN32)
  add_dependencies(windows_helper_executable_test vornel_install_helper)
  target_compile_definitions(windows_helper_executable_test PRIVATE
    VORNEL_HELPER_EXE="$<TARGET_FILE:vornel_install_helper>"
    VORNEL_HELPER_VERSION="${PROJECT_VERSION}")
endif()
