# Theme tokens and themes, appearance preferences, the shared screen
# components, toasts, the adaptive modal and course colours. QML module
# Velmira.Theme; the icon font is built into the program.
find_file(VELMIRA_ICON_FONT MaterialIcons-Regular.ttf
  PATHS /usr/share/fonts/truetype/material-design-icons-iconfont
  NO_DEFAULT_PATH REQUIRED)

velmira_module(theme
  SOURCES
    theme/app_theme.h theme/app_theme.cpp
    theme/hsl_color.h theme/hsl_color.cpp
    theme/zuvi_inherited_attached.h theme/zuvi_inherited_attached.cpp
    theme/zuvi_theme_scope.h theme/zuvi_theme_scope.cpp
    theme/zuvi_icons.h theme/zuvi_icons.cpp
    theme/qml_task_support.h theme/qml_task_support.cpp
    theme/course_color_palette.h theme/course_color_palette.cpp
    state/app_theme_mode_controller.h state/app_theme_mode_controller.cpp
    widgets/zuvi_components.h widgets/zuvi_components.cpp
    widgets/zuvi_adaptive.h widgets/zuvi_adaptive.cpp
    widgets/zuvi_notice.h widgets/zuvi_notice.cpp
    widgets/zuvi_adaptive_modal.h widgets/zuvi_adaptive_modal.cpp
    widgets/zuvi_liquid_glass.h widgets/zuvi_liquid_glass.cpp
    widgets/tinted_svg.h widgets/tinted_svg.cpp
    widgets/after_frame.h widgets/after_frame.cpp
    widgets/zuvi_accessibility.h widgets/zuvi_accessibility.cpp
    widgets/zuvi_focus.h widgets/zuvi_focus.cpp
  LIBS Qt6::Core Qt6::Gui Qt6::Qml Qt6::Quick Qt6::Svg QCoro6::Core QCoro6::Qml velmira_core velmira_timetable
  QML_URI Velmira.Theme
  RESOURCE_PREFIX /qt-project.org/imports
  QML_FILES
    theme/ZuviText.qml
    theme/ZuviIcon.qml
    widgets/ZuviSlot.qml
    widgets/ZuviCheckBox.qml
    widgets/ZuviDivider.qml
    widgets/ZuviIconButton.qml
    widgets/ZuviSurfaceCard.qml
    widgets/ZuviSectionHeader.qml
    widgets/ZuviNotice.qml
    widgets/ZuviStatusBadge.qml
    widgets/ZuviProgressRing.qml
    widgets/ZuviStatePanel.qml
    widgets/ZuviLoadingState.qml
    widgets/ZuviErrorState.qml
    widgets/ZuviEmptyState.qml
    widgets/ZuviConstrainedContent.qml
    widgets/ZuviSoftShadow.qml
    widgets/ZuviNoticeCard.qml
    widgets/ZuviAdaptiveModalHost.qml
    widgets/ZuviModalFrame.qml
    widgets/ZuviModalActionButton.qml
    widgets/ZuviLiquidGlassSurface.qml
    widgets/ZuviToolTip.qml
    widgets/ZuviMenuItem.qml
    widgets/ZuviMenu.qml
    widgets/ZuviFocusRing.qml
    widgets/ZuviTextArea.qml
    widgets/ZuviCollapsibleCard.qml)

set_source_files_properties("${VELMIRA_ICON_FONT}" PROPERTIES QT_RESOURCE_ALIAS MaterialIcons-Regular.ttf)
qt_add_resources(velmira_theme velmira_theme_fonts
  PREFIX /velmira/fonts
  FILES "${VELMIRA_ICON_FONT}")

velmira_test(tst_theme_values SOURCES tests/tst_theme_values.cpp LIBS velmira_theme)
velmira_test(tst_app_theme_mode_controller SOURCES tests/tst_app_theme_mode_controller.cpp
  LIBS velmira_theme velmira_test_support)
velmira_test(tst_theme_screens SOURCES tests/tst_theme_screens.cpp
  LIBS velmira_theme velmira_themeplugin velmira_test_support Qt6::Quick Qt6::Network)
