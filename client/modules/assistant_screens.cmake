# The assistant's screens: the page and its sheets, the floating overlay,
# the safe Markdown renderer, the brand logo and the confirmation dialog.
# QML module Velmira.Assistant.
velmira_module(assistant_screens
  SOURCES
    widgets/safe_assistant_markdown.h widgets/safe_assistant_markdown.cpp
    pages/ai_assistant_page_rules.h pages/ai_assistant_page_rules.cpp
  LIBS Qt6::Core Qt6::Gui Qt6::Qml Qt6::Quick velmira_core velmira_assistant_records velmira_theme
  QML_URI Velmira.Assistant
  RESOURCE_PREFIX /qt-project.org/imports)

velmira_test(tst_safe_assistant_markdown SOURCES tests/tst_safe_assistant_markdown.cpp
  LIBS velmira_assistant_screens)
velmira_test(tst_ai_assistant_page_rules SOURCES tests/tst_ai_assistant_page_rules.cpp
  LIBS velmira_assistant_screens)
