# The platform-neutral side of the staged payload: streaming SHA-256, the
# stage provenance document, the strict ZIP container reader, the ZIP path
# rules and inventory, the payload seal and the restage control record.
vornel_library(staging_runtime
  SOURCES
    runtime/archive_restage_error.h
    runtime/sha256_stream.h runtime/sha256_stream.cpp
    runtime/stage_provenance_document.h runtime/stage_provenance_document.cpp
    runtime/zip_archive_reader.h runtime/zip_archive_reader.cpp
    runtime/zip_path.h runtime/zip_path.cpp
    runtime/zip_inventory.h runtime/zip_inventory.cpp
    runtime/payload_seal.h runtime/payload_seal.cpp
    runtime/restage_control_record.h runtime/restage_control_record.cpp
  LIBS vornel_runtime vornel_zlib vornel_gcrypt)

if(VORNEL_BUILD_TESTS)
  # Writes the archives the reader and the restage are tested against.
  add_library(vornel_zip_test_support STATIC tests/support/zip_writer.h tests/support/zip_writer.cpp)
  target_include_directories(vornel_zip_test_support PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(vornel_zip_test_support PUBLIC vornel_zlib)
endif()

vornel_test(runtime_staging_documents_test
  SOURCES tests/runtime/staging_documents_test.cpp
  LIBS vornel_staging_runtime)
vornel_test(runtime_zip_reader_test
  SOURCES tests/runtime/zip_reader_test.cpp
  LIBS vornel_staging_runtime vornel_zip_test_support)
vornel_test(runtime_zip_inventory_test
  SOURCES tests/runtime/zip_inventory_test.cpp
  LIBS vornel_staging_runtime vornel_zip_test_support)

vornel_fuzz(zip_inventory_fuzz
  SOURCES tests/fuzz/zip_inventory_fuzz.cpp
  LIBS vornel_staging_runtime vornel_zip_test_support
  SECONDS 15)

if(VORNEL_BUILD_TESTS AND NOT WIN32)
  # Not run by ctest: scripts/bench-helper.sh builds and runs it against unzip.
  add_executable(zip_reader_benchmark EXCLUDE_FROM_ALL benchmarks/zip_reader_benchmark.cpp)
  target_link_libraries(zip_reader_benchmark PRIVATE vornel_staging_runtime vornel_zip_test_support)
  target_include_directories(zip_reader_benchmark PRIVATE "${PROJECT_SOURCE_DIR}")
endif()
