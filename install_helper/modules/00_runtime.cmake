vornel_library(runtime
  SOURCES
    runtime/utf16.h runtime/utf16.cpp
    runtime/json_value.h runtime/json_value.cpp
    runtime/identifier_formats.h runtime/identifier_formats.cpp
  LIBS vornel_gcrypt)

vornel_test(runtime_utf16_test SOURCES tests/runtime/utf16_test.cpp LIBS vornel_runtime)
vornel_test(runtime_json_value_test SOURCES tests/runtime/json_value_test.cpp LIBS vornel_runtime)
vornel_test(runtime_identifier_formats_test SOURCES tests/runtime/identifier_formats_test.cpp LIBS vornel_runtime)
