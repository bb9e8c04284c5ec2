# The client of the maker's assistant gateway: enrolment and consent, chat and
# planning with durable request recovery, agent turns and their event stream.
# The mail radar's records.
velmira_module(mail_radar_models
  SOURCES radar/models/mail_radar_models.h radar/models/mail_radar_models.cpp
  LIBS Qt6::Core velmira_core velmira_json_value velmira_assistant_models velmira_mail_models)

velmira_module(assistant_gateway
  SOURCES
    assistant/services/ai_assistant_exceptions.h
    assistant/services/ai_assistant_service.h assistant/services/ai_assistant_service.cpp
    assistant/services/ai_assistant_service_internal.h
    assistant/services/ai_assistant_agent_turn.cpp
    assistant/services/ai_assistant_mail_radar.cpp
    assistant/services/ai_assistant_study_documents.cpp
    assistant/services/ai_assistant_history.cpp
  LIBS Qt6::Core Qt6::Concurrent QCoro6::Core velmira_core velmira_json_value velmira_assistant_models velmira_mail_radar_models
    velmira_assistant_conversation velmira_usage_sync)

velmira_test(tst_ai_assistant_service SOURCES tests/tst_ai_assistant_service.cpp
  LIBS velmira_assistant_gateway velmira_fake_gateway)
velmira_benchmark(bench_history_payload SOURCES tests/bench_history_payload.cpp LIBS velmira_assistant_gateway)

# The loopback bridge through which automated acceptance runs drive the
# assistant. Its HTTP server is cpp-httplib, which initialises OpenSSL when
# loaded: it lives in a library the bridge loads when it starts. cpp-httplib
# reads a request's body only when the handler asks, so an oversized turn is
# refused unread.
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
velmira_module(acceptance_bridge
  SOURCES
    assistant/services/pirra_acceptance_bridge_config.h assistant/services/pirra_acceptance_bridge_config.cpp
    assistant/services/pirra_acceptance_bridge.h assistant/services/pirra_acceptance_bridge.cpp
    assistant/services/acceptance_http_server.h
  LIBS Qt6::Core Qt6::Network QCoro6::Core velmira_core velmira_json_value velmira_platform velmira_usage_sync)
velmira_loadable_library(velmira_acceptance_server SOURCES assistant/services/acceptance_http_server.cpp
  LIBS Qt6::Core PkgConfig::CPP_HTTPLIB)

velmira_test(tst_pirra_acceptance_bridge SOURCES tests/tst_pirra_acceptance_bridge.cpp
  LIBS velmira_acceptance_bridge Qt6::Network velmira_test_support)

# The mail radar's items and settings per account.
velmira_module(mail_radar_store
  SOURCES radar/services/mail_radar_store.h radar/services/mail_radar_store.cpp
  LIBS Qt6::Core Qt6::Concurrent QCoro6::Core velmira_core velmira_json_value velmira_mail_radar_models)

velmira_test(tst_mail_radar_records SOURCES tests/tst_mail_radar_records.cpp
  LIBS velmira_mail_radar_store velmira_assistant_gateway velmira_fake_gateway ENV TZ=America/New_York)

# Inflating and re-encoding what the radar and the study windows read: a ZIP
# reader that counts the bytes actually inflated, an XML reader under depth
# and element limits, and images reduced to JPEG.
# libzip is small: linked, and what it needs is what Debian's packaging sees.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
velmira_module(media
  SOURCES
    core/bounded_zip_reader.h core/bounded_zip_reader.cpp
    core/bounded_xml_reader.h core/bounded_xml_reader.cpp
    core/jpeg_reencoder.h core/jpeg_reencoder.cpp
  LIBS Qt6::Core Qt6::Gui velmira_core)
if(TARGET velmira_media)
  target_link_libraries(velmira_media PRIVATE PkgConfig::LIBZIP)
endif()

velmira_module(mail_radar_attachments
  SOURCES radar/services/mail_radar_attachment_processor.h radar/services/mail_radar_attachment_processor.cpp
  LIBS Qt6::Core Qt6::Gui Qt6::Concurrent QCoro6::Core velmira_core velmira_media velmira_assistant_gateway
    velmira_mail_models velmira_pdf_runtime)

velmira_test(tst_mail_radar_attachments SOURCES tests/tst_mail_radar_attachments.cpp
  LIBS velmira_mail_radar_attachments velmira_media velmira_test_zip Qt6::Gui)

velmira_module(mail_radar_analyzer
  SOURCES radar/services/mail_radar_analyzer.h radar/services/mail_radar_analyzer.cpp
  LIBS Qt6::Core QCoro6::Core velmira_core velmira_html velmira_mail_radar_attachments velmira_assistant_gateway
    velmira_mail_engine)

velmira_test(tst_mail_radar_analyzer SOURCES tests/tst_mail_radar_analyzer.cpp
  LIBS velmira_mail_radar_analyzer velmira_fake_gateway)

# The same tests with the analyser itself built under AddressSanitizer: its
# attachment workers outlive a cancellation only if their state does.
if(VELMIRA_BUILD_TESTS)
  velmira_test(tst_mail_radar_analyzer_asan
    SOURCES tests/tst_mail_radar_analyzer.cpp radar/services/mail_radar_analyzer.h radar/services/mail_radar_analyzer.cpp
    LIBS Qt6::Core QCoro6::Core velmira_core velmira_html velmira_mail_radar_attachments velmira_assistant_gateway
      velmira_mail_engine velmira_fake_gateway
    ENV ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1)
  if(TARGET tst_mail_radar_analyzer_asan)
    target_compile_options(tst_mail_radar_analyzer_asan PRIVATE -fsanitize=address -fno-omit-frame-pointer)
    target_link_options(tst_mail_radar_analyzer_asan PRIVATE -fsanitize=address)
  endif()
endif()

# The radar of one account: scans, item operations, snapshot merge.
velmira_module(mail_radar_controller
  SOURCES radar/state/mail_radar_controller.h radar/state/mail_radar_controller.cpp
  LIBS Qt6::Core Qt6::Qml Qt6::Concurrent QCoro6::Core velmira_core velmira_mail_radar_store velmira_mail_radar_analyzer
    velmira_assistant_gateway velmira_platform)

velmira_test(tst_mail_radar_controller SOURCES tests/tst_mail_radar_controller.cpp
  LIBS velmira_mail_radar_controller velmira_fake_gateway velmira_mail_test_support)

# Keeps the signed-in account's radar running in the background.
velmira_module(mail_radar_coordinator
  SOURCES radar/state/mail_radar_background_coordinator.h radar/state/mail_radar_background_coordinator.cpp
  LIBS Qt6::Core Qt6::Qml QCoro6::Core velmira_core velmira_mail_radar_controller velmira_session velmira_mail_engine
    velmira_mail_assistant_intents)

velmira_test(tst_mail_radar_coordinator SOURCES tests/tst_mail_radar_coordinator.cpp
  LIBS velmira_mail_radar_coordinator velmira_fake_gateway velmira_mail_test_support velmira_shell_test_support)

# What the radar panel shows, as plain rules the screen draws.
velmira_module(mail_radar_view_rules
  SOURCES radar/widgets/mail_radar_view_rules.h radar/widgets/mail_radar_view_rules.cpp
  LIBS Qt6::Core velmira_core velmira_timetable velmira_mail_radar_controller)

velmira_test(tst_mail_radar_view_rules SOURCES tests/tst_mail_radar_view_rules.cpp
  LIBS velmira_mail_radar_view_rules ENV TZ=America/New_York)

# Pictures held in memory, served to Image items by an image provider.
velmira_module(memory_images
  SOURCES widgets/memory_image_provider.h widgets/memory_image_provider.cpp
  LIBS Qt6::Core Qt6::Gui Qt6::Qml Qt6::Quick)

# The radar panel of the mail tab; QML module Velmira.MailRadar.
velmira_module(mail_radar_view
  SOURCES
    radar/widgets/mail_radar_view_model.h radar/widgets/mail_radar_view_model.cpp
    radar/widgets/mail_radar_rows_model.h radar/widgets/mail_radar_rows_model.cpp
  LIBS Qt6::Core Qt6::Qml Qt6::Quick QCoro6::Core velmira_core velmira_mail_radar_view_rules velmira_theme velmira_motion
    velmira_pickers velmira_services_base velmira_assistant_engine velmira_memory_images
  QML_URI Velmira.MailRadar
  RESOURCE_PREFIX /qt-project.org/imports
  QML_FILES radar/widgets/MailRadarView.qml radar/widgets/MailRadarDetail.qml)

velmira_test(tst_mail_radar_view SOURCES tests/tst_mail_radar_view.cpp
  LIBS velmira_mail_radar_view velmira_mail_radar_viewplugin velmira_themeplugin velmira_motionplugin velmira_fake_gateway
    velmira_mail_test_support velmira_mail_radar_analyzer velmira_picker_test_support)

# The radar over the real mail engine and Dovecot on loopback.
velmira_test(tst_mail_radar_dovecot SOURCES tests/tst_mail_radar_dovecot.cpp
  LIBS velmira_mail_radar_controller velmira_mail_radar_analyzer velmira_fake_gateway velmira_mail_test_support
    velmira_mail_engine velmira_mail_peers velmira_test_zip Qt6::Gui TIMEOUT 180)
velmira_benchmark(bench_mail_radar SOURCES tests/bench_mail_radar.cpp
  LIBS velmira_mail_radar_controller velmira_mail_radar_analyzer velmira_fake_gateway velmira_mail_test_support
    velmira_mail_engine velmira_mail_peers velmira_test_zip velmira_mail_radar_view velmira_mail_radar_viewplugin
    velmira_themeplugin velmira_motionplugin velmira_mail_screens velmira_mail_screensplugin
    velmira_shell_coreplugin velmira_assistant_scopesplugin velmira_test_support velmira_mail_radar_coordinator
    velmira_shell_test_support)
