# The course archive: course files downloaded with the site's cookie session
# and streamed one at a time into a ZIP (minizip writes; it reads nothing back
# until the end, so each download can go as soon as it is in).
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)

velmira_module(course_archive
  SOURCES course_site/services/course_archive_service.h course_site/services/course_archive_service.cpp
  LIBS Qt6::Core Qt6::Network QCoro6::Core velmira_core velmira_services_base)
# Private, so minizip's folder never reaches the include path of anything
# built on the archive: its zip.h would hide libzip's.
if(TARGET velmira_course_archive)
  target_link_libraries(velmira_course_archive PRIVATE PkgConfig::MINIZIP)
endif()

velmira_test(tst_course_archive_service SOURCES tests/tst_course_archive_service.cpp
  LIBS velmira_course_archive velmira_test_support)

velmira_benchmark(bench_course_archive SOURCES tests/bench_course_archive.cpp
  LIBS velmira_course_archive velmira_test_support)
