# The student's avatar: its options, the per-owner store and the controller
# the user page owns.
velmira_module(student_avatar
  SOURCES
    user/models/student_avatar.h user/models/student_avatar.cpp
    user/services/student_avatar_store.h user/services/student_avatar_store.cpp
    user/state/student_avatar_controller.h user/state/student_avatar_controller.cpp
  LIBS Qt6::Core Qt6::Gui Qt6::Qml QCoro6::Core velmira_core velmira_json_value)

velmira_test(tst_student_avatar SOURCES tests/tst_student_avatar.cpp
  LIBS velmira_student_avatar velmira_test_support)

# The avatar stage: the vector figure and its backdrop as painted items, the
# animation binding and the one-time runtime start (no player ships for the
# desktop). QML module Velmira.AvatarStage.
velmira_module(avatar_stage
  SOURCES
    user/widgets/gaussian_blur.h user/widgets/gaussian_blur.cpp
    user/widgets/student_avatar_stage.h user/widgets/student_avatar_stage.cpp
  LIBS Qt6::Core Qt6::Gui Qt6::Qml Qt6::Quick QCoro6::Core velmira_core velmira_student_avatar velmira_theme
    velmira_motion
  QML_URI Velmira.AvatarStage
  RESOURCE_PREFIX /qt-project.org/imports
  QML_FILES
    user/widgets/StudentAvatarStage.qml)

# The user tab: identity, avatar, settings with logout, the avatar editor,
# and the student e-card with its QR code. QML module Velmira.User.
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
velmira_module(user
  SOURCES
    user/widgets/zuvi_frosted_image.h user/widgets/zuvi_frosted_image.cpp
    user/pages/user_page.h user/pages/user_page.cpp
    user/pages/student_ecard_page.h user/pages/student_ecard_page.cpp
  LIBS Qt6::Core Qt6::Gui Qt6::Qml Qt6::Quick QCoro6::Core QCoro6::Qml velmira_core velmira_session
    velmira_student_avatar velmira_avatar_stage velmira_app_services velmira_theme velmira_pickers velmira_motion
    velmira_shell velmira_mail_models velmira_timetable velmira_portal_profile
  QML_URI Velmira.User
  RESOURCE_PREFIX /qt-project.org/imports
  QML_FILES
    user/pages/UserPage.qml
    user/pages/UserIdentityCard.qml
    user/pages/UserActionTile.qml
    user/pages/UserActionPanel.qml
    user/pages/UserSettingsPanel.qml
    user/pages/UserSettingsPages.qml
    user/pages/UserSettingsDetailPage.qml
    user/pages/UserAppearanceSettings.qml
    user/pages/UserLiveActivitySettings.qml
    user/pages/UserDigitsField.qml
    user/pages/UserVersionSheet.qml
    user/pages/StudentAvatarEditor.qml
    user/pages/StudentEcardPage.qml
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
