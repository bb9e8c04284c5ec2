# Course site: the records read from the site's web services, and the client
# that talks to the site (token login, web services, browser-style session).
velmira_module(course_models
  SOURCES
    course_site/models/lenient_json.h course_site/models/lenient_json.cpp
    course_site/models/html_plain_text.h course_site/models/html_plain_text.cpp
    course_site/models/timeline_item.h course_site/models/timeline_item.cpp
    course_site/models/course_summary.h course_site/models/course_summary.cpp
    course_site/models/recent_course.h course_site/models/recent_course.cpp
    course_site/models/course_content.h course_site/models/course_content.cpp
    course_site/models/timeline_detail_data.h course_site/models/timeline_detail_data.cpp
    course_site/models/quiz_attempt_data.h course_site/models/quiz_attempt_data.cpp
    course_site/models/upload_file_payload.h
  LIBS Qt6::Core velmira_core velmira_html)

velmira_test(tst_course_models SOURCES tests/tst_course_models.cpp LIBS velmira_course_models)

# Set-Cookie reading, the acceptance and matching rules and a plain cookie jar,
# shared by the client's browser-style sessions.
velmira_module(web_cookies
  SOURCES services/web_cookie.h services/web_cookie.cpp
  LIBS Qt6::Core velmira_core)

velmira_test(tst_web_cookies SOURCES tests/tst_web_cookies.cpp LIBS velmira_web_cookies)

velmira_module(moodle
  SOURCES
    course_site/models/auth_session.h
    course_site/services/moodle_api_exception.h
    course_site/services/moodle_protocol.h course_site/services/moodle_protocol.cpp
    course_site/services/moodle_api_client.h course_site/services/moodle_api_client.cpp
    course_site/services/moodle_client_core.h
    course_site/services/moodle_http_clients.cpp
    course_site/services/moodle_web_session.cpp
    course_site/services/moodle_activity_protocol.h course_site/services/moodle_activity_protocol.cpp
    course_site/services/moodle_activities.cpp
  LIBS Qt6::Core Qt6::Network QCoro6::Core velmira_core velmira_config velmira_html velmira_course_models
    velmira_web_cookies velmira_services_base)

if(VELMIRA_BUILD_TESTS)
  # The course site on the wire, for the tests of every area that talks to it.
  add_library(velmira_fake_course_site STATIC
    tests/support/fake_course_site.h tests/support/fake_course_site.cpp)
  target_link_libraries(velmira_fake_course_site PUBLIC velmira_test_support)
endif()

velmira_test(tst_moodle_protocol SOURCES tests/tst_moodle_protocol.cpp
  LIBS velmira_moodle velmira_test_support)
velmira_test(tst_moodle_api_client SOURCES tests/tst_moodle_api_client.cpp
  LIBS velmira_moodle velmira_fake_course_site)
velmira_test(tst_moodle_web_session SOURCES tests/tst_moodle_web_session.cpp
  LIBS velmira_moodle velmira_fake_course_site)

velmira_benchmark(bench_timeline SOURCES tests/bench_timeline.cpp LIBS velmira_moodle velmira_test_support)

velmira_test(tst_moodle_activity_protocol SOURCES tests/tst_moodle_activity_protocol.cpp LIBS velmira_moodle)
velmira_test(tst_moodle_activities SOURCES tests/tst_moodle_activities.cpp LIBS velmira_moodle velmira_fake_course_site)

velmira_benchmark(bench_draft_upload SOURCES tests/bench_draft_upload.cpp LIBS velmira_moodle velmira_fake_course_site)
