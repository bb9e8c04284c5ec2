# HTML parsing (gumbo) with the shared selector helper, and the translation of
# the design's ECMAScript regular expressions for QRegularExpression.
# gumbo is opened on the first parse (libgumbo.so.1), not linked: only its
# headers are used here.
pkg_check_modules(GUMBO REQUIRED gumbo)

velmira_module(html
  SOURCES
    core/html_document.h core/html_document.cpp
    core/ecma_regex.h core/ecma_regex.cpp
  LIBS Qt6::Core velmira_core)
if(TARGET velmira_html)
  target_include_directories(velmira_html PRIVATE ${GUMBO_INCLUDE_DIRS})
endif()

velmira_test(tst_html_document SOURCES tests/tst_html_document.cpp LIBS velmira_html)
velmira_test_without_libraries(tst_html_document withoutTheParserLibrary libgumbo.so.1)
