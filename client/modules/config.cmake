# Build-time settings of the client. Each is a cache variable named as the
# setting, so a build overrides one with -D<KEY>=<value>; app_config.cpp
# validates them where they are read.
set(VELMIRA_SETTING_DEFAULTS
  UPDATE_BASE_URL        "https://www.velmira-app.cn/updates"
  SYNC_SERVICE_BASE_URL  "https://api.velmira-app.cn:6538"
  QUOREL_BASE_URL        "https://quorel.zuvi.edu.cn"
  ZUVI_SSO_BASE_URL      "https://sso.zuvi.edu.cn"
  ZUVI_PORTAL_BASE_URL   "https://portal.zuvi.edu.cn"
  ZUVI_MIS_BASE_URL      "https://mis.zuvi.edu.cn"
  ZUVI_MAIL_WEB_BASE_URL "https://mail.zuvi.edu.cn"
  ZUVI_MAIL_IMAP_HOST    "imap.zuvimail.cn"
  ZUVI_MAIL_SMTP_HOST    "smtp.zuvimail.cn"
  # The two university web hosts teacher portraits behind sender avatars may
  # come from: the staff-profile pages and the graduate school's file store.
  ZUVI_STAFF_PROFILE_HOST   "faculty.zuvi.edu.cn"
  ZUVI_GRADUATE_SCHOOL_HOST "gs.zuvi.edu.cn"
  # The academic registry, whose index lists the official calendar documents.
  ZUVI_REGISTRY_HOST     "registry.zuvi.edu.cn"
  # The university's public website: the home tab's pages and the official
  # campus map.
  ZUVI_WEBSITE_BASE_URL  "https://www.zuvi.edu.cn"
  RORIRI_WEB_BASE_URL    "https://www.roriri.cn"
  PRIVACY_POLICY_URL     "https://www.velmira-app.cn/privacy/"
  # The course site's cookies belong to its production host even when a build
  # points QUOREL_BASE_URL elsewhere; empty means the host of QUOREL_BASE_URL.
  QUOREL_COOKIE_DOMAIN   "quorel.zuvi.edu.cn"
  ZUVI_COOKIE_DOMAIN     "zuvi.edu.cn"
  # The SSO's application ids of the MIS (21 characters) and of the portal
  # (20), lower-case letters and digits.
  ZUVI_SSO_MIS_SERVICE_ID    "zv7mis2d4e9a1c6b3f8k0"
  ZUVI_SSO_PORTAL_SERVICE_ID "zv5portal8c2e7b4d1a9")

velmira_module(config
  SOURCES
    config/app_config.h config/app_config.cpp
    core/format_error.h
  LIBS Qt6::Core)

set(velmira_setting_definitions)
list(LENGTH VELMIRA_SETTING_DEFAULTS velmira_setting_count)
math(EXPR velmira_setting_last "${velmira_setting_count} - 1")
foreach(index RANGE 0 ${velmira_setting_last} 2)
  math(EXPR value_index "${index} + 1")
  list(GET VELMIRA_SETTING_DEFAULTS ${index} setting_key)
  list(GET VELMIRA_SETTING_DEFAULTS ${value_index} setting_default)
  set(${setting_key} "${setting_default}" CACHE STRING "Client build-time setting ${setting_key}")
  list(APPEND velmira_setting_definitions "${setting_key}=\"${${setting_key}}\"")
endforeach()
target_compile_definitions(velmira_config PRIVATE ${velmira_setting_definitions})

velmira_test(tst_app_config SOURCES tests/tst_app_config.cpp LIBS velmira_config)

# The same source built with overridden settings, to show that the build's
# values are the ones read and that a bad one fails instead of falling back.
if(VELMIRA_BUILD_TESTS)
  velmira_test(tst_app_config_overrides
    SOURCES tests/tst_app_config_overrides.cpp config/app_config.cpp
    LIBS Qt6::Core)
  set(velmira_override_definitions ${velmira_setting_definitions})
  list(FILTER velmira_override_definitions EXCLUDE REGEX "^(UPDATE_BASE_URL|QUOREL_BASE_URL|QUOREL_COOKIE_DOMAIN|ZUVI_PORTAL_BASE_URL|ZUVI_MAIL_SMTP_HOST|ZUVI_REGISTRY_HOST)=")
  list(APPEND velmira_override_definitions
    "UPDATE_BASE_URL=\"http://updates.zuvi.test/updates\""
    "QUOREL_BASE_URL=\" https://Quorel.Zuvi.test:8443/ \""
    "QUOREL_COOKIE_DOMAIN=\"\""
    "ZUVI_PORTAL_BASE_URL=\"http://portal.zuvi.test//\""
    "ZUVI_MAIL_SMTP_HOST=\"smtp.zuvi.test:465\""
    "ZUVI_REGISTRY_HOST=\" Registry.Zuvi.TEST \"")
  target_compile_definitions(tst_app_config_overrides PRIVATE ${velmira_override_definitions})
endif()
