# The assistant's action executor: checks confirmed actions against live data
# and hands them to the page that owns the data.
velmira_module(assistant_action_executor
  SOURCES
    assistant/models/assistant_ta_course_intent.h
    assistant/orchestration/ai_assistant_action_executor.h assistant/orchestration/ai_assistant_action_executor.cpp
  LIBS Qt6::Core Qt6::Qml Qt6::Quick QCoro6::Core velmira_core velmira_config velmira_assistant_models
    velmira_assistant_records velmira_session velmira_ta_courses velmira_mail_assistant_intents velmira_mail_models
    velmira_shell_core velmira_theme velmira_official_url_policy velmira_course_page_routes velmira_mail_screens)

velmira_test(tst_ai_assistant_action_executor SOURCES tests/tst_ai_assistant_action_executor.cpp
  LIBS velmira_assistant_action_executor velmira_shell_test_support velmira_picker_test_support velmira_shell_coreplugin
    velmira_themeplugin velmira_app_servicesplugin velmira_pickersplugin velmira_webplugin velmira_course_pagesplugin
    velmira_course_page_routesplugin velmira_course_pages
    velmira_assistant_scopesplugin velmira_mail_screensplugin velmira_motionplugin
  TIMEOUT 120)
