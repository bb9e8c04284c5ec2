# The mail screens: the rules behind them (quoting, the attachment budget,
# time labels, the HTML view's navigation policy and style, sender avatars).
velmira_module(mail_screen_rules
  SOURCES
    mail/models/mail_compose_rules.h mail/models/mail_compose_rules.cpp
    mail/models/mail_view_rules.h mail/models/mail_view_rules.cpp
    mail/models/mail_sender_avatar.h mail/models/mail_sender_avatar.cpp
    mail/models/mail_recipient_rules.h mail/models/mail_recipient_rules.cpp
    mail/models/teacher_portrait_rules.h mail/models/teacher_portrait_rules.cpp
  LIBS Qt6::Core Qt6::Gui velmira_core velmira_html velmira_mail_models velmira_config velmira_campus_directory velmira_media)

velmira_test(tst_mail_screen_rules SOURCES tests/tst_mail_screen_rules.cpp LIBS velmira_mail_screen_rules)
velmira_test(tst_mail_recipients SOURCES tests/tst_mail_recipients.cpp LIBS velmira_mail_screen_rules)
velmira_test(tst_teacher_portraits SOURCES tests/tst_teacher_portraits.cpp LIBS velmira_mail_screen_rules)

# The campus directory as the mail screens use it (suggestions, portraits).
velmira_module(mail_directory_access
  SOURCES mail/services/campus_directory_access.h mail/services/campus_directory_access.cpp
  LIBS Qt6::Core QCoro6::Core velmira_campus_directory velmira_campus_directory_service)

# The mail tab's state.
velmira_module(mail_page
  SOURCES
    mail/pages/mail_page.h mail/pages/mail_page.cpp
    mail/pages/compose_mail_page.h mail/pages/compose_mail_page.cpp
    mail/pages/mail_detail_page.h mail/pages/mail_detail_page.cpp
    mail/services/mail_recipient_directory.h mail/services/mail_recipient_directory.cpp
  LIBS velmira_mail_directory_access Qt6::Core Qt6::Qml QCoro6::Core velmira_core velmira_mail_screen_rules velmira_mail_models
    velmira_mail_assistant_intents velmira_assistant_records velmira_mail_attachment_store velmira_services_base
    velmira_shell_platform)

if(VELMIRA_BUILD_TESTS)
  # A mailbox in memory behind the mail service's interface.
  add_library(velmira_mail_test_support STATIC
    tests/support/fake_mail_service.h tests/support/fake_mail_service.cpp)
  target_link_libraries(velmira_mail_test_support PUBLIC velmira_test_support velmira_mail_models QCoro6::Core)
endif()

velmira_test(tst_mail_page SOURCES tests/tst_mail_page.cpp
  LIBS velmira_mail_page velmira_mail_test_support velmira_test_support)
velmira_test(tst_compose_mail_page SOURCES tests/tst_compose_mail_page.cpp
  LIBS velmira_mail_page velmira_mail_test_support velmira_fake_gateway velmira_test_support)
velmira_test(tst_mail_detail_page SOURCES tests/tst_mail_detail_page.cpp
  LIBS velmira_mail_page velmira_mail_test_support velmira_test_support)

# The mail screens' QML: the mail tab, the detail and compose screens and
# their dialogs; QML module Velmira.Mail.
velmira_module(mail_screens
  SOURCES
    mail/pages/mail_screens.h mail/pages/mail_screens.cpp
    mail/pages/mail_page_controller.h mail/pages/mail_page_controller.cpp
    mail/pages/mail_detail_controller.h mail/pages/mail_detail_controller.cpp
    mail/pages/compose_mail_controller.h mail/pages/compose_mail_controller.cpp
    mail/pages/mail_avatar_portraits.h mail/pages/mail_avatar_portraits.cpp
    mail/widgets/assistant_review_frame.h mail/widgets/assistant_review_frame.cpp
  LIBS Qt6::Core Qt6::Gui Qt6::Qml Qt6::Quick Qt6::QuickControls2 QCoro6::Core QCoro6::Qml velmira_mail_page
    velmira_mail_engine velmira_session velmira_services_base velmira_pickers velmira_shell_core velmira_theme
    velmira_config velmira_assistant_scopes velmira_motion velmira_motionplugin
    velmira_mail_radar_view velmira_mail_radar_viewplugin velmira_mail_avatars velmira_memory_images
  QML_URI Velmira.Mail
  RESOURCE_PREFIX /qt-project.org/imports
  QML_FILES
    mail/pages/MailPage.qml
    mail/pages/MailDetailPage.qml
    mail/pages/ComposeMailPage.qml
    mail/pages/MailDialog.qml
    mail/pages/ComposeExitDialog.qml
    mail/pages/MailButton.qml
    mail/pages/MailIcon.qml
    mail/pages/MailSenderAvatar.qml
    mail/pages/MailSnackBar.qml)

velmira_test(tst_mail_screens SOURCES tests/tst_mail_screens.cpp
  LIBS velmira_mail_screens velmira_mail_screensplugin velmira_shell_coreplugin velmira_assistant_scopesplugin
    velmira_themeplugin velmira_motionplugin velmira_mail_test_support velmira_fake_gateway velmira_test_support
    velmira_mail_engine velmira_mail_peers velmira_mail_radar_coordinator velmira_shell_test_support
  TIMEOUT 240)
velmira_test(tst_mail_screens_engine SOURCES tests/tst_mail_screens_engine.cpp
  LIBS velmira_mail_page velmira_mail_engine velmira_mail_peers velmira_test_support TIMEOUT 120)
# The mail tab's round trips and bytes on the wire, from Dovecot's rawlog.
velmira_benchmark(bench_mail_economy SOURCES tests/bench_mail_economy.cpp
  LIBS velmira_mail_page velmira_mail_engine velmira_mail_peers velmira_test_support)

# The HTML mail view over Qt WebEngine; QML module Velmira.MailWeb, loaded by
# the detail screen only for a mail with an HTML body.
velmira_module(mail_web
  SOURCES
    mail/widgets/native_html_mail_view.h mail/widgets/native_html_mail_view.cpp
  LIBS Qt6::Core Qt6::Qml Qt6::Quick velmira_mail_screen_rules velmira_external_opener velmira_browser_cookies
  QML_URI Velmira.MailWeb
  RESOURCE_PREFIX /qt-project.org/imports
  QML_FILES
    mail/widgets/NativeHtmlMailView.qml)
velmira_test(tst_mail_html_view SOURCES tests/tst_mail_html_view.cpp
  LIBS velmira_mail_web velmira_mail_webplugin velmira_themeplugin velmira_mail_engine velmira_test_support
    Qt6::WebEngineQuick
  ENV QT_QPA_PLATFORM=xcb QTWEBENGINE_DISABLE_SANDBOX=1
  TIMEOUT 300)
velmira_test(tst_mail_detail_html SOURCES tests/tst_mail_detail_html.cpp
  LIBS velmira_mail_screens velmira_mail_screensplugin velmira_mail_web velmira_mail_webplugin
    velmira_shell_coreplugin velmira_assistant_scopesplugin velmira_themeplugin velmira_motionplugin
    velmira_mail_test_support velmira_test_support Qt6::WebEngineQuick
  ENV QT_QPA_PLATFORM=xcb QTWEBENGINE_DISABLE_SANDBOX=1
  TIMEOUT 120)
# HTML mails from Dovecot opened in the mail tab and shown in the real view,
# with the process's host name lookups going to the test's own name server.
velmira_test(tst_mail_html_reading SOURCES tests/tst_mail_html_reading.cpp
  LIBS velmira_mail_screens velmira_mail_screensplugin velmira_mail_web velmira_mail_webplugin
    velmira_shell_coreplugin velmira_assistant_scopesplugin velmira_themeplugin velmira_motionplugin
    velmira_mail_engine velmira_mail_peers velmira_mail_test_support velmira_test_support Qt6::WebEngineQuick
  WRAPPER "${PROJECT_SOURCE_DIR}/tests/isolated_resolver_test.sh"
  ENV QT_QPA_PLATFORM=xcb QTWEBENGINE_DISABLE_SANDBOX=1
  TIMEOUT 300)
velmira_benchmark(bench_mail_list SOURCES tests/bench_mail_list.cpp
  LIBS velmira_mail_screens velmira_mail_screensplugin velmira_shell_coreplugin velmira_assistant_scopesplugin
    velmira_themeplugin velmira_motionplugin velmira_mail_test_support velmira_test_support velmira_mail_engine
    velmira_mail_peers)

# Teacher portraits behind sender avatars: caches, load slots and the
# thumbnail, over a lookup and a download handed in.
velmira_module(mail_avatars
  SOURCES
    mail/services/mail_sender_avatar_service.h mail/services/mail_sender_avatar_service.cpp
    mail/services/portrait_download.h mail/services/portrait_download.cpp
  LIBS Qt6::Core Qt6::Concurrent QCoro6::Core velmira_core velmira_platform velmira_services_base
    velmira_mail_screen_rules velmira_mail_directory_access)
velmira_test(tst_mail_sender_avatar_service SOURCES tests/tst_mail_sender_avatar_service.cpp
  LIBS velmira_mail_avatars velmira_test_support)
velmira_test(tst_portrait_download SOURCES tests/tst_portrait_download.cpp
  LIBS velmira_mail_avatars velmira_mail_page velmira_fake_gateway velmira_test_support)
# Large and oddly shaped mails stored in Dovecot and opened in the real
# detail screen: time to show, memory, round trips; refresh bytes.
velmira_benchmark(bench_mail_reading_paths SOURCES tests/bench_mail_reading_paths.cpp
  LIBS velmira_mail_screens velmira_mail_screensplugin velmira_shell_coreplugin velmira_assistant_scopesplugin
    velmira_themeplugin velmira_motionplugin velmira_mail_test_support velmira_test_support
    velmira_mail_engine velmira_mail_peers)
