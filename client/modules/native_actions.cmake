# Opening links and files with the desktop's default applications.
velmira_module(external_opener
  SOURCES platform/external_opener.h platform/external_opener.cpp
  LIBS Qt6::Gui)

# Cookie snapshots for web views, origin and file-name helpers, the retry rule
# for single requests and the native actions (links, files, downloads).
velmira_module(services_base
  SOURCES
    core/url_origin.h core/url_origin.cpp
    core/http_redirects.h core/http_redirects.cpp
    models/web_session_snapshot.h models/web_session_snapshot.cpp
    services/native_file_names.h services/native_file_names.cpp
    services/network_retry.h services/network_retry.cpp
    services/native_actions.h services/native_actions.cpp
  LIBS velmira_core velmira_config velmira_platform velmira_external_opener Qt6::Core Qt6::Network QCoro6::Core)

velmira_test(tst_web_session_snapshot SOURCES tests/tst_web_session_snapshot.cpp LIBS velmira_services_base)
velmira_test(tst_native_file_names SOURCES tests/tst_native_file_names.cpp LIBS velmira_services_base)
velmira_test(tst_network_retry SOURCES tests/tst_network_retry.cpp LIBS velmira_services_base velmira_test_support)
velmira_test(tst_native_actions SOURCES tests/tst_native_actions.cpp LIBS velmira_services_base velmira_test_support)
velmira_benchmark(bench_download_memory SOURCES tests/bench_download_memory.cpp
  LIBS velmira_services_base velmira_test_support)
