# Text-field helpers shared by the screens that take long free text (the
# assistant's composer and editors, the teacher-review editor). QML module
# Velmira.TextInput.
velmira_module(text_input
  SOURCES widgets/text_length_limiter.h widgets/text_length_limiter.cpp
  LIBS Qt6::Core Qt6::Qml Qt6::Quick
  QML_URI Velmira.TextInput
  RESOURCE_PREFIX /qt-project.org/imports)

velmira_test(tst_text_length_limiter SOURCES tests/tst_text_length_limiter.cpp
  LIBS velmira_text_input velmira_text_inputplugin Qt6::QuickControls2 velmira_test_support)
