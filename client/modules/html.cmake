# HTML parsing (gumbo) with the shared selector helper, and the translation of
# the design's ECMAScript regular expressions for QRegularExpression.
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)

velmira_module(html
  SOURCES
    core/html_document.h core/html_document.cpp
  LIBS Qt6::Core velmira_core)
if(TARGET velmira_html)
  target_link_libraries(velmira_html PRIVATE PkgConfig::GUMBO)
endif()

velmira_test(tst_html_document SOURCES tests/tst_html_document.cpp LIBS velmira_html)
