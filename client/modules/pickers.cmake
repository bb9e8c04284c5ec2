# What the screens share beyond the theme and Qt 6.4 lacks: date and time
# pickers as adaptive-modal content, the two-segment choice, choice chips, the platform's
# save and open file dialogs and the user's text scale. QML module
# Velmira.Pickers.
velmira_module(pickers
  SOURCES
    platform/text_scale.h platform/text_scale.cpp
    platform/file_pickers.h platform/file_pickers.cpp
    platform/toolkit_translations.h platform/toolkit_translations.cpp
    widgets/zuvi_text_scale.h
  LIBS Qt6::Core Qt6::Gui Qt6::Qml Qt6::Quick QCoro6::Core velmira_core velmira_theme
  QML_URI Velmira.Pickers
  RESOURCE_PREFIX /qt-project.org/imports
  QML_FILES
    widgets/ZuviSegmentedChoice.qml
    widgets/ZuviPickerActions.qml
    widgets/ZuviTimePicker.qml
    widgets/ZuviDatePicker.qml
    widgets/ZuviChoiceChip.qml
    widgets/ZuviFileChooser.qml)

velmira_test(tst_pickers SOURCES tests/tst_pickers.cpp
  LIBS velmira_pickers velmira_picker_test_support velmira_pickersplugin velmira_themeplugin velmira_test_support
    Qt6::Quick)

if(VELMIRA_BUILD_TESTS)
  # Fakes of the file dialogs and the text scale.
  add_library(velmira_picker_test_support STATIC
    tests/support/fake_file_pickers.h tests/support/fake_file_pickers.cpp tests/support/fake_text_scale.h)
  target_include_directories(velmira_picker_test_support PUBLIC "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(velmira_picker_test_support PUBLIC velmira_pickers)
endif()
