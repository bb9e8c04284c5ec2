# The campus directory's records and its name search (pinyin through ICU's
# transliterators), as the mail screens and the directory pages use them.
pkg_check_modules(VELMIRA_ICU REQUIRED IMPORTED_TARGET icu-i18n icu-uc)

velmira_module(campus_directory
  SOURCES
    models/campus_directory.h models/campus_directory.cpp
    models/directory_search.h models/directory_search.cpp
  LIBS Qt6::Core velmira_core velmira_json_value PkgConfig::VELMIRA_ICU)

# The gateway's directory client with the shipped organisation document.
velmira_module(campus_directory_service
  SOURCES services/campus_directory_service.h services/campus_directory_service.cpp
  LIBS Qt6::Core Qt6::Network QCoro6::Core velmira_core velmira_json_value velmira_config velmira_services_base
    velmira_usage_sync velmira_campus_directory)
qt_add_resources(velmira_campus_directory_service velmira_campus_directory_data
  PREFIX /velmira
  BASE assets
  FILES assets/server/app/data/zuvi_directory.json)

velmira_test(tst_campus_directory SOURCES tests/tst_campus_directory.cpp
  LIBS velmira_campus_directory_service velmira_fake_gateway)
