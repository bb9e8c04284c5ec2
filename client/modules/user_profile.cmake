# The student's avatar: its options, the per-owner store and the controller
# the user page owns.
velmira_module(student_avatar
  SOURCES
    models/student_avatar.h models/student_avatar.cpp
    services/student_avatar_store.h services/student_avatar_store.cpp
    state/student_avatar_controller.h state/student_avatar_controller.cpp
  LIBS Qt6::Core Qt6::Gui Qt6::Qml QCoro6::Core velmira_core velmira_json_value)

velmira_test(tst_student_avatar SOURCES tests/tst_student_avatar.cpp
  LIBS velmira_student_avatar velmira_test_support)

# The avatar stage: the vector figure and its backdrop as painted items, the
# animation binding and the one-time runtime start (no player ships for the
# desktop). QML module Velmira.AvatarStage.
velmira_module(avatar_stage
  SOURCES
    widgets/gaussian_blur.h widgets/gaussian_blur.cpp
    widgets/student_avatar_stage.h widgets/student_avatar_stage.cpp
  LIBS Qt6::Core Qt6::Gui Qt6::Qml Qt6::Quick QCoro6::Core velmira_core velmira_student_avatar velmira_theme
    velmira_motion
  QML_URI Velmira.AvatarStage
  RESOURCE_PREFIX /qt-project.org/imports
  QML_FILES
    widgets/StudentAvatarStage.qml)

# The user tab: identity, avatar, settings with logout, the avatar editor,
# and the student e-card with its QR code. QML module Velmira.User.
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
velmira_module(user
  SOURCES
    widgets/zuvi_frosted_image.h widgets/zuvi_frosted_image.cpp
    pages/user_page.h pages/user_page.cpp
    pages/student_ecard_page.h pages/student_ecard_page.cpp
  LIBS Qt6::Core Qt6::Gui Qt6::Qml Qt6::Quick QCoro6::Core QCoro6::Qml velmira_core velmira_session
    velmira_student_avatar velmira_avatar_stage velmira_app_services velmira_theme velmira_pickers velmira_motion
    velmira_shell velmira_mail_models velmira_timetable velmira_portal_profile
  QML_URI Velmira.User
  RESOURCE_PREFIX /qt-project.org/imports
  QML_FILES
    pages/UserPage.qml
    pages/UserIdentityCard.qml
    pages/UserActionTile.qml
    pages/UserActionPanel.qml
    pages/UserSettingsPanel.qml
    pages/UserSettingsPages.qml
    pages/UserSettingsDetailPage.qml
    pages/UserAppearanceSettings.qml
    pages/UserLiveActivitySettings.qml
    pages/UserDigitsField.qml
    pages/UserVersionSheet.qml
    pages/StudentAvatarEditor.qml
    pages/StudentEcardPage.qml
  RESOURCES
    assets/user/user_header.jpeg
    assets/user/user_logo.svg)
if(TARGET velmira_user)
  target_link_libraries(velmira_user PRIVATE PkgConfig::QRENCODE)
endif()

velmira_test(tst_user_page SOURCES tests/tst_user_page.cpp
  LIBS velmira_user velmira_userplugin velmira_avatar_stageplugin velmira_pickersplugin velmira_motionplugin
    velmira_app_servicesplugin velmira_themeplugin velmira_shell_test_support velmira_motion_test_support
    velmira_picker_test_support velmira_shell_coreplugin
  TIMEOUT 180)

velmira_test(tst_student_avatar_stage SOURCES tests/tst_student_avatar_stage.cpp
  LIBS velmira_avatar_stage velmira_avatar_stageplugin velmira_motionplugin velmira_themeplugin
    velmira_motion_test_support velmira_test_support Qt6::Quick)

velmira_test(tst_student_ecard_data SOURCES tests/tst_student_ecard_data.cpp
  LIBS velmira_user velmira_test_support)

# The QR code is read back with zbarimg (zbar-tools).
velmira_test(tst_student_ecard_page SOURCES tests/tst_student_ecard_page.cpp
  LIBS velmira_user velmira_userplugin velmira_avatar_stageplugin velmira_pickersplugin velmira_motionplugin
    velmira_app_servicesplugin velmira_themeplugin velmira_shell_coreplugin velmira_assistant_scopesplugin
    velmira_shell_test_support
  TIMEOUT 120)

velmira_benchmark(bench_student_avatar_stage SOURCES tests/bench_student_avatar_stage.cpp LIBS velmira_avatar_stage)
