# The course archive: course files downloaded with the site's cookie session
# and streamed one at a time into a ZIP (minizip writes; it reads nothing back
# until the end, so each download can go as soon as it is in).
# minizip is opened when the first archive is made (libminizip.so.1), not
# linked: only its headers are used here.
pkg_check_modules(MINIZIP REQUIRED minizip)

velmira_module(course_archive
  SOURCES services/course_archive_service.h services/course_archive_service.cpp
  LIBS Qt6::Core Qt6::Network QCoro6::Core velmira_core velmira_services_base)
# Private, so minizip's folder never reaches the include path of anything
# built on the archive: its zip.h would hide libzip's.
if(TARGET velmira_course_archive)
  target_include_directories(velmira_course_archive PRIVATE ${MINIZIP_INCLUDE_DIRS})
endif()

velmira_test(tst_course_archive_service SOURCES tests/tst_course_archive_service.cpp
  LIBS velmira_course_archive velmira_test_support)
velmira_test_without_libraries(tst_course_archive_service withoutTheZipWriter libminizip.so.1)

velmira_benchmark(bench_course_archive SOURCES tests/bench_course_archive.cpp
  LIBS velmira_course_archive velmira_test_support)
