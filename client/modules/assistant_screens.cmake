# The assistant's screens: the page and its sheets, the floating overlay,
# the safe Markdown renderer, the brand logo and the confirmation dialog.
# QML module Velmira.Assistant.
velmira_module(assistant_screens
  SOURCES
    assistant/widgets/safe_assistant_markdown.h assistant/widgets/safe_assistant_markdown.cpp
    assistant/pages/ai_assistant_page_rules.h assistant/pages/ai_assistant_page_rules.cpp
    assistant/widgets/ai_assistant_overlay.h assistant/widgets/ai_assistant_overlay.cpp
    assistant/widgets/confirm_dialog.h assistant/widgets/confirm_dialog.cpp
    assistant/pages/ai_assistant_page.h assistant/pages/ai_assistant_page.cpp
  LIBS Qt6::Core Qt6::Gui Qt6::Qml Qt6::Quick QCoro6::Core velmira_core velmira_assistant_records velmira_theme
    velmira_motion velmira_session velmira_shell_core velmira_assistant_scopes velmira_assistant_engine
    velmira_assistant_resource_library velmira_services_base velmira_pickers velmira_text_input
  QML_URI Velmira.Assistant
  RESOURCE_PREFIX /qt-project.org/imports
  QML_FILES
    assistant/widgets/AssistantButton.qml
    assistant/widgets/ZuviConfirmDialog.qml
    assistant/widgets/PirraLogo.qml
    assistant/widgets/MarkdownSpanText.qml
    assistant/widgets/SafeAssistantMarkdown.qml
    assistant/widgets/ThinkingEffortControl.qml
    assistant/widgets/AiAssistantOverlay.qml
    assistant/widgets/AssistantActivityDisclosure.qml
    assistant/widgets/AssistantMessageRow.qml
    assistant/pages/AiAssistantPage.qml
    assistant/pages/AssistantHistoryPanel.qml
    assistant/pages/AssistantComposer.qml
  RESOURCES
    assets/branding/pirra_light.png
    assets/branding/pirra_dark.png)

velmira_test(tst_safe_assistant_markdown SOURCES tests/tst_safe_assistant_markdown.cpp
  LIBS velmira_assistant_screens)
velmira_test(tst_ai_assistant_page_rules SOURCES tests/tst_ai_assistant_page_rules.cpp
  LIBS velmira_assistant_screens)
velmira_test(tst_assistant_widgets SOURCES tests/tst_assistant_widgets.cpp
  LIBS velmira_assistant_screens velmira_assistant_screensplugin velmira_themeplugin velmira_motionplugin
    velmira_shell_test_support TIMEOUT 120)
velmira_test(tst_ai_assistant_page SOURCES tests/tst_ai_assistant_page.cpp
  LIBS velmira_shell ${velmira_shell_qml_plugins} velmira_shell_test_support velmira_picker_test_support TIMEOUT 180)
velmira_benchmark(bench_assistant_page SOURCES tests/bench_assistant_page.cpp
  LIBS velmira_assistant_screens velmira_assistant_screensplugin velmira_themeplugin velmira_motionplugin
    velmira_test_support)
velmira_test(tst_assistant_scopes SOURCES tests/tst_assistant_scopes.cpp
  LIBS velmira_assistant_scopes velmira_assistant_scopesplugin velmira_shell_coreplugin velmira_themeplugin
    velmira_test_support)
