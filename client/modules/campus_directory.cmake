# The campus directory's records and its name search (pinyin through ICU's
# transliterators), as the mail screens use them.
pkg_check_modules(VELMIRA_ICU REQUIRED IMPORTED_TARGET icu-i18n icu-uc)

velmira_module(campus_directory
  SOURCES
    models/campus_directory.h
    models/directory_search.h models/directory_search.cpp
  LIBS Qt6::Core PkgConfig::VELMIRA_ICU)
