# Services of the session hub: the mail records and the mail-service
# contract, the portal account profile, gateway enrolment with the usage
# heartbeat, and the deadline reminders over the platform's notifications.

# The university's mail domain: account addresses, the school e-mail the
# maker's gateway knows, and the SMTP client domain. Personal mailboxes live
# on a subdomain of the university's domain (ZUVI_COOKIE_DOMAIN); the bare
# domain holds the offices' mailboxes, which the mail screens badge.
set(ZUVI_MAIL_DOMAIN "mail.zuvi.edu.cn" CACHE STRING "The university's personal mail domain")

velmira_module(mail_models
  SOURCES
    mail/models/mail_models.h mail/models/mail_models.cpp
    mail/services/mail_service.h
  LIBS Qt6::Core QCoro6::Core velmira_html)
target_compile_definitions(velmira_mail_models PRIVATE "ZUVI_MAIL_DOMAIN=\"${ZUVI_MAIL_DOMAIN}\"")

# The mail tab's pending assistant request, what it asks of the radar above
# it, and the attachment cache writer.
velmira_module(mail_assistant_intents
  SOURCES mail/state/mail_assistant_intent_controller.h mail/state/mail_assistant_intent_controller.cpp
    mail/state/mail_radar_access.h
  LIBS Qt6::Core QCoro6::Core velmira_mail_models)

velmira_module(mail_attachment_store
  SOURCES mail/services/mail_attachment_store.h mail/services/mail_attachment_store.cpp
  LIBS Qt6::Core Qt6::Concurrent QCoro6::Core velmira_core)

velmira_module(portal_profile
  SOURCES models/portal_account_profile.h models/portal_account_profile.cpp
  LIBS Qt6::Core velmira_core velmira_json_value)

velmira_module(usage_sync
  SOURCES
    services/installation_id.h services/installation_id.cpp
    models/app_package_info.h
    services/usage_sync_service.h services/usage_sync_service.cpp
  LIBS Qt6::Core Qt6::Network QCoro6::Core velmira_core velmira_json_value velmira_config
    velmira_services_base velmira_mail_models)

if(VELMIRA_BUILD_TESTS)
  # The maker's gateway on the wire: enrolment, heartbeat and data deletion.
  add_library(velmira_fake_gateway STATIC
    tests/support/fake_gateway.h tests/support/fake_gateway.cpp
    tests/support/fake_gateway_assistant.cpp
    tests/support/fake_gateway_reviews.cpp
    tests/support/fake_gateway_directory.cpp)
  target_link_libraries(velmira_fake_gateway PUBLIC velmira_test_support velmira_json_value)
endif()

velmira_test(tst_mail_models SOURCES tests/tst_mail_models.cpp LIBS velmira_mail_models)
velmira_test(tst_mail_assistant_support SOURCES tests/tst_mail_assistant_support.cpp
  LIBS velmira_mail_assistant_intents)
velmira_test(tst_mail_attachment_store SOURCES tests/tst_mail_attachment_store.cpp
  LIBS velmira_mail_attachment_store velmira_test_support)
velmira_test(tst_portal_account_profile SOURCES tests/tst_portal_account_profile.cpp LIBS velmira_portal_profile)
velmira_test(tst_usage_sync_service SOURCES tests/tst_usage_sync_service.cpp
  LIBS velmira_usage_sync velmira_fake_gateway)

# Scheduled local notifications: freedesktop notifications over D-Bus, timed
# in process.
velmira_module(local_notifications
  SOURCES platform/local_notifications.h platform/local_notifications.cpp
  LIBS Qt6::Core Qt6::DBus QCoro6::Core velmira_core)

velmira_module(deadline_reminders
  SOURCES services/deadline_reminder_service.h services/deadline_reminder_service.cpp
  LIBS Qt6::Core QCoro6::Core velmira_core velmira_course_models velmira_local_notifications)

if(VELMIRA_BUILD_TESTS)
  add_library(velmira_fake_local_notifications STATIC
    tests/support/fake_local_notifications.h tests/support/fake_local_notifications.cpp)
  target_link_libraries(velmira_fake_local_notifications PUBLIC velmira_test_support velmira_local_notifications)
endif()

# Two machine zones: planning and ids must not depend on the machine's zone,
# only on the zone the notification facility reports.
velmira_test(tst_deadline_reminder_service SOURCES tests/tst_deadline_reminder_service.cpp
  LIBS velmira_deadline_reminders velmira_fake_local_notifications ENV TZ=America/New_York)
# Needs a D-Bus session bus (the test run provides one); skips without it.
velmira_test(tst_local_notifications SOURCES tests/tst_local_notifications.cpp
  LIBS velmira_local_notifications velmira_test_support Qt6::DBus)
