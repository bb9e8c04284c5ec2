# The Windows side of the staged payload: CNG SHA-256, the stage inventory
# walk, the restage area and control record, the payload tree seal and the
# protected ZIP extraction.
vornel_library(staging WINDOWS
  SOURCES
    windows/staging/sha256_cng.h windows/staging/sha256_cng.cpp
    windows/staging/stage_inventory.h windows/staging/stage_inventory.cpp
    windows/staging/restage_area.h windows/staging/restage_area.cpp
    windows/staging/payload_tree.h windows/staging/payload_tree.cpp
    windows/staging/protected_zip_extraction.h windows/staging/protected_zip_extraction.cpp
  LIBS vornel_files vornel_staging_runtime bcrypt ole32 advapi32)

vornel_test(windows_restage_area_test WINDOWS
  SOURCES tests/windows/restage_area_test.cpp tests/windows/staging_test_support.h
  LIBS vornel_staging)
vornel_test(windows_stage_inventory_test WINDOWS
  SOURCES tests/windows/stage_inventory_test.cpp tests/windows/staging_test_support.h
  LIBS vornel_staging)
vornel_test(windows_payload_tree_test WINDOWS
  SOURCES tests/windows/payload_tree_test.cpp tests/windows/staging_test_support.h
  LIBS vornel_staging)
vornel_test(windows_protected_zip_extraction_test WINDOWS
  SOURCES tests/windows/protected_zip_extraction_test.cpp tests/windows/staging_test_support.h
  LIBS vornel_staging vornel_zip_test_support
  TIMEOUT 600)

if(VORNEL_BUILD_TESTS AND WIN32)
  # Not run by ctest: scripts/bench-helper.sh runs it under Wine and reads its
  # peak memory while it restages a 2 GiB artifact.
  add_executable(restage_memory_benchmark EXCLUDE_FROM_ALL benchmarks/restage_memory_benchmark.cpp)
  target_link_libraries(restage_memory_benchmark PRIVATE vornel_staging vornel_zip_test_support psapi)
  target_include_directories(restage_memory_benchmark PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_options(restage_memory_benchmark PRIVATE -municode)
endif()
