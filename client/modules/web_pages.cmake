# The embedded browser and the pages built on it: the browser view over Qt
# WebEngine with its profiles and cookie stores, the course-site web mirror,
# the official pages with their URL policy, and the campus wall. QML module
# Velmira.Web.

# The engine's profiles, schemes and mirrored cookie stores, reached through
# an interface whose implementation the program loads on first use; the
# session hub clears the signed-in user's cookies through it at logout.
velmira_module(browser_cookies
  SOURCES
    platform/browser_cookie_stores.h
    platform/web_engine_runtime.h platform/web_engine_runtime.cpp
  LIBS Qt6::Core Qt6::Network velmira_platform)
if(TARGET velmira_browser_cookies)
  # The only code that links the engine.
  velmira_loadable_library(velmira_web_engine_bridge SOURCES platform/web_engine_bridge.cpp
    LIBS Qt6::Core Qt6::Network Qt6::WebEngineCore Qt6::WebEngineQuick)
endif()

# Which official pages open inside the client, and with which session.
velmira_module(official_url_policy
  SOURCES services/official_url_policy.h services/official_url_policy.cpp
  LIBS Qt6::Core velmira_core velmira_config velmira_services_base)

velmira_test(tst_official_url_policy SOURCES tests/tst_official_url_policy.cpp
  LIBS velmira_official_url_policy velmira_test_support)

velmira_module(web
  SOURCES
    widgets/native_mirror_webview.h widgets/native_mirror_webview.cpp
    course_site/pages/web_mirror_page.h course_site/pages/web_mirror_page.cpp
    pages/official_web_page.h pages/official_web_page.cpp
    campus/pages/roriri_campus_wall_page.h campus/pages/roriri_campus_wall_page.cpp
  LIBS Qt6::Core Qt6::Gui Qt6::Qml Qt6::Quick QCoro6::Core velmira_core velmira_web_cookies
    velmira_browser_cookies velmira_services_base velmira_session velmira_theme velmira_pickers velmira_shell_core
    velmira_shell_platform velmira_assistant_scopes velmira_assistant_records velmira_app_services
    velmira_official_url_policy
  QML_URI Velmira.Web
  RESOURCE_PREFIX /qt-project.org/imports
  QML_FILES
    widgets/NativeMirrorWebView.qml
    course_site/pages/MirrorWebViewPanel.qml
    course_site/pages/WebMirrorPage.qml
    pages/OfficialWebPage.qml
    campus/pages/RoririCampusWallPage.qml)

velmira_test(tst_native_mirror_webview SOURCES tests/tst_native_mirror_webview.cpp
  LIBS velmira_web velmira_test_support)

# The real engine: under the test script's X server, with a throw-away HOME
# that holds the test CA.
velmira_test(tst_web_pages SOURCES tests/tst_web_pages.cpp
  LIBS velmira_web velmira_webplugin velmira_themeplugin velmira_app_servicesplugin velmira_shell_coreplugin
    velmira_assistant_scopesplugin velmira_shell_test_support Qt6::Quick Qt6::WebEngineQuick
  ENV QT_QPA_PLATFORM=xcb QTWEBENGINE_DISABLE_SANDBOX=1
  TIMEOUT 300)

# Downloads of the real engine, under the test script's X server. No sandbox
# switch here: run by root, the program has to make do without it itself.
velmira_test(tst_web_downloads SOURCES tests/tst_web_downloads.cpp
  LIBS velmira_web velmira_webplugin velmira_themeplugin velmira_app_servicesplugin velmira_shell_coreplugin
    velmira_assistant_scopesplugin velmira_shell_test_support velmira_test_zip Qt6::Quick Qt6::WebEngineQuick
  ENV QT_QPA_PLATFORM=xcb
  TIMEOUT 300)

velmira_test(tst_session_browser_cookies SOURCES tests/tst_session_browser_cookies.cpp
  LIBS velmira_session velmira_shell_test_support)
