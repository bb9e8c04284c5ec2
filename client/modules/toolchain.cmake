# Configuring with a compiler known to miscompile the client's coroutines
# must stop with a clear message (see cmake/compiler_check.cmake).
find_program(VELMIRA_GXX12 NAMES g++-12)
if(VELMIRA_BUILD_TESTS AND VELMIRA_GXX12)
  add_test(NAME configure_refuses_gxx12
    COMMAND ${CMAKE_COMMAND} -S "${PROJECT_SOURCE_DIR}" -B "${PROJECT_BINARY_DIR}/gxx12-refusal"
      -DCMAKE_CXX_COMPILER=${VELMIRA_GXX12} -DCMAKE_CXX_COMPILER_LAUNCHER=)
  set_tests_properties(configure_refuses_gxx12 PROPERTIES
    PASS_REGULAR_EXPRESSION "miscompiles C\\+\\+20 coroutines" TIMEOUT 120)
endif()
