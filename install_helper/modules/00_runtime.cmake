vornel_library(runtime
  SOURCES
    runtime/utf16.h runtime/utf16.cpp
  LIBS vornel_gcrypt)

vornel_test(runtime_utf16_test SOURCES tests/runtime/utf16_test.cpp LIBS vornel_runtime)
