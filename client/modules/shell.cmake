# The main window: program entry and application object, the entry, login
# and root-shell screens, the navigation coordinator, the platform's
# lifecycle and multi-window layers, and the assistant's context scopes.

# The window layer: the application lifecycle and this process's windows,
# each with its own QML engine.
velmira_module(shell_platform
  SOURCES
    platform/app_lifecycle.h platform/app_lifecycle.cpp
    platform/multi_window.h platform/multi_window.cpp
  LIBS Qt6::Core Qt6::Gui Qt6::Qml Qt6::Quick QCoro6::Core velmira_core velmira_platform)

# The page stack of the main window and the root shell's controller; QML
# module Velmira.ShellCore.
velmira_module(shell_core
  SOURCES
    widgets/root_navigator.h widgets/root_navigator.cpp
    state/root_shell_controller.h state/root_shell_controller.cpp
    state/assistant_presentation_controller.h state/assistant_presentation_controller.cpp
    widgets/navigator_assistant_route.h
  LIBS Qt6::Core Qt6::Qml Qt6::Quick QCoro6::Core velmira_core velmira_json_value velmira_theme
  QML_URI Velmira.ShellCore)

# The assistant's context scopes, which every main-window page reads (QML
# module Velmira.AssistantScopes).
velmira_module(assistant_scopes
  SOURCES
    assistant/widgets/assistant_context_scope.h assistant/widgets/assistant_context_scope.cpp
    assistant/widgets/assistant_resource_library_scope.h assistant/widgets/assistant_resource_library_scope.cpp
  LIBS Qt6::Core Qt6::Qml Qt6::Quick QCoro6::Core velmira_core velmira_theme velmira_timetable
    velmira_assistant_models velmira_assistant_records velmira_shell_platform velmira_shell_core
    velmira_mail_assistant_intents velmira_ta_courses velmira_assistant_gateway velmira_acceptance_bridge
    velmira_mail_radar_coordinator velmira_assistant_engine
    velmira_assistant_conversation velmira_assistant_resource_library velmira_assistant_action_executor
    velmira_study_state velmira_study_windows
  QML_URI Velmira.AssistantScopes)

# What the main window's and a study window's application objects make and
# start the same way.
velmira_module(window_app_support
  SOURCES app/window_app_support.h app/window_app_support.cpp
  LIBS Qt6::Core Qt6::Gui QCoro6::Core velmira_core velmira_session velmira_ta_courses velmira_assistant_engine
    velmira_assistant_gateway)

# Which application a starting window runs.
velmira_module(shell_entry
  SOURCES app/window_start.h app/window_start.cpp
  LIBS Qt6::Core velmira_study_windows velmira_acceptance_bridge)

velmira_test(tst_root_shell_controller SOURCES tests/tst_root_shell_controller.cpp
  LIBS velmira_shell_core velmira_test_support)
velmira_test(tst_window_start SOURCES tests/tst_window_start.cpp
  LIBS velmira_shell_entry velmira_test_support)
# What scripts/run.sh says and sets up before it starts the client.
if(VELMIRA_BUILD_TESTS)
  add_test(NAME tst_run_environment COMMAND bash "${PROJECT_SOURCE_DIR}/tests/run_environment_test.sh"
    "${PROJECT_SOURCE_DIR}/../scripts/lib/run_environment.sh")
endif()

# The main window's screens and application object; QML module Velmira.Shell.
velmira_module(shell
  SOURCES
    services/login_input_source_controller.h services/login_input_source_controller.cpp
    app/app_navigation_coordinator.h app/app_navigation_coordinator.cpp
    state/session_owner.h
    pages/shell_environment.h pages/shell_environment.cpp
    pages/app_entry_page.h pages/app_entry_page.cpp
    pages/login_page.h pages/login_page.cpp
    pages/root_shell_page.h pages/root_shell_page.cpp
    app/zuvi_app.h app/zuvi_app.cpp
    app/program_entry.h app/program_entry.cpp
  LIBS Qt6::Core Qt6::Gui Qt6::Qml Qt6::Quick Qt6::QuickControls2 Qt6::Svg QCoro6::Core velmira_core
    velmira_config velmira_theme velmira_session velmira_app_services velmira_shell_platform velmira_shell_core
    velmira_assistant_scopes velmira_acceptance_runtime velmira_window_app_support velmira_shell_entry velmira_study_workspace velmira_assistant_records velmira_platform velmira_mail_engine
    velmira_schedule velmira_scheduleplugin velmira_motion velmira_motionplugin velmira_pickers velmira_pickersplugin
    velmira_ta_coursesplugin
    velmira_mail_screens velmira_mail_screensplugin velmira_mail_web velmira_mail_webplugin
    velmira_web
    velmira_avatar_stage
    velmira_assistant_screens velmira_assistant_screensplugin velmira_text_inputplugin
  QML_URI Velmira.Shell
  QML_FILES
    app/ZuviAppWindow.qml
    app/StartupProblemsBanner.qml
    pages/AppEntryPage.qml
    pages/LoginPage.qml
    pages/LoginHero.qml
    pages/RootShellPage.qml
    pages/SidebarRail.qml
    pages/SidebarBrandToggle.qml
    pages/SidebarDestinationButton.qml
    pages/BottomNavigationBar.qml
  RESOURCES
    assets/branding/new2.jpg
    assets/branding/zuvi.svg
    assets/user/user_logo.svg)

velmira_test(tst_shell_windows SOURCES tests/tst_shell_windows.cpp
  LIBS velmira_assistant_scopes velmira_assistant_scopesplugin velmira_shell_coreplugin velmira_themeplugin
    velmira_test_support)

if(VELMIRA_BUILD_TESTS)
  # A main-window session over the fake course site and gateway.
  add_library(velmira_shell_test_support STATIC
    tests/support/shell_session_fixture.h tests/support/shell_session_fixture.cpp)
  target_link_libraries(velmira_shell_test_support PUBLIC velmira_session velmira_mail_page velmira_mail_test_support
    velmira_fake_course_site velmira_fake_gateway velmira_fake_zuvi_mis_client velmira_fake_local_notifications
    velmira_test_support)
endif()

set(velmira_shell_qml_plugins velmira_shellplugin velmira_assistant_scopesplugin velmira_shell_coreplugin
  velmira_assistant_screensplugin velmira_text_inputplugin velmira_motionplugin
  velmira_app_servicesplugin velmira_themeplugin ${velmira_tab_qml_plugins})

velmira_test(tst_assistant_presentation_controller SOURCES tests/tst_assistant_presentation_controller.cpp
  LIBS velmira_shell_core velmira_shell_coreplugin velmira_test_support)
velmira_test(tst_shell_pages SOURCES tests/tst_shell_pages.cpp
  LIBS velmira_shell velmira_shell_test_support)
velmira_test(tst_app_navigation_coordinator SOURCES tests/tst_app_navigation_coordinator.cpp
  LIBS velmira_shell ${velmira_shell_qml_plugins} velmira_shell_test_support)
# The built program itself, asked to end by a signal.
velmira_test(tst_program_signals SOURCES tests/tst_program_signals.cpp LIBS Qt6::Core TIMEOUT 300)
if(TARGET tst_program_signals)
  target_compile_definitions(tst_program_signals PRIVATE VELMIRA_PROGRAM="$<TARGET_FILE:velmira>")
  add_dependencies(tst_program_signals velmira)
endif()
velmira_test(tst_zuvi_app SOURCES tests/tst_zuvi_app.cpp
  LIBS velmira_shell ${velmira_shell_qml_plugins} velmira_shell_test_support)
velmira_test(tst_shell_screens SOURCES tests/tst_shell_screens.cpp
  LIBS velmira_shell ${velmira_shell_qml_plugins} velmira_shell_test_support TIMEOUT 120)
# The login screen over a keyring that stays locked: in a session bus and
# keyring of its own, so the keyring the rest of the suite shares stays open.
if(TARGET tst_shell_screens)
  add_test(NAME tst_shell_screens_locked_keyring
    COMMAND dbus-run-session -- "${PROJECT_SOURCE_DIR}/../scripts/lib/keyring-session.sh"
      $<TARGET_FILE:tst_shell_screens> aRefusedKeyringUnlockIsSaidOnTheLoginScreen)
  set_tests_properties(tst_shell_screens_locked_keyring PROPERTIES
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;VELMIRA_TEST_OUTPUT=${PROJECT_BINARY_DIR}/test-output;VELMIRA_TEST_LOCKABLE_KEYRING=1"
    LABELS "shell;screens" TIMEOUT 120)
endif()
# The real screens walked as a screen reader walks them, in process.
velmira_test(tst_accessibility_tree SOURCES tests/tst_accessibility_tree.cpp tests/support/accessibility_tree.h
  LIBS velmira_shell ${velmira_shell_qml_plugins} velmira_shell_test_support Qt6::DBus LABELS accessibility TIMEOUT 180
  # The platform's accessibility bridge, as a screen reader's user has it: it
  # needs a window system (Xvfb) and the session bus's accessibility bus.
  ENV "QT_QPA_PLATFORM=xcb" "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1"
  # An accessibility bus of its own: Qt 6.4's bridge aborts the process when
  # its bus connection goes away under it, which a bus shared with the rest
  # of a loaded suite allows.
  WRAPPER dbus-run-session --)
if(TARGET tst_accessibility_tree)
  set_tests_properties(tst_accessibility_tree PROPERTIES RUN_SERIAL ON)
endif()
# The login screen and the signed-in shell read over AT-SPI by a process
# outside the program, on a private accessibility bus (ctest -L atspi).
if(VELMIRA_BUILD_TESTS)
  qt_add_executable(atspi_screens_app tests/atspi_screens_app.cpp)
  target_link_libraries(atspi_screens_app PRIVATE Qt6::Test velmira_shell ${velmira_shell_qml_plugins}
    velmira_shell_test_support)
  target_include_directories(atspi_screens_app PRIVATE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")
  add_dependencies(atspi_screens_app velmira_loadable_libraries)
  add_test(NAME atspi_screens
    COMMAND bash "${PROJECT_SOURCE_DIR}/tests/atspi_screens_test.sh" "$<TARGET_FILE:atspi_screens_app>")
  set_tests_properties(atspi_screens PROPERTIES LABELS "accessibility;atspi;screens" TIMEOUT 120
    ENVIRONMENT "VELMIRA_TEST_OUTPUT=${PROJECT_BINARY_DIR}/test-output")
  # A flow from a wrong password to a reply, as a screen reader hears it:
  # the focus and the announcements of each step.
  add_test(NAME atspi_event_flow
    COMMAND bash "${PROJECT_SOURCE_DIR}/tests/atspi_screens_test.sh" "$<TARGET_FILE:atspi_screens_app>" atspi_flow.py)
  # Alone: focus moves only in the active window of the X server.
  set_tests_properties(atspi_event_flow PROPERTIES LABELS "accessibility;atspi;screens" TIMEOUT 180 RUN_SERIAL ON
    ENVIRONMENT "VELMIRA_TEST_OUTPUT=${PROJECT_BINARY_DIR}/test-output")
endif()
velmira_test(tst_keyboard_walk SOURCES tests/tst_keyboard_walk.cpp
  LIBS velmira_shell ${velmira_shell_qml_plugins} velmira_shell_test_support TIMEOUT 360)
velmira_benchmark(bench_startup SOURCES tests/bench_startup.cpp
  LIBS velmira_shell ${velmira_shell_qml_plugins} velmira_shell_test_support)
# The processes bench_startup starts and times: the program up to its login
# screen (linked as the program is, so it loads what the program loads), a
# bare window of that screen's shape, and the program signed in over the
# tests' peers.
velmira_benchmark(bench_probe_login_window SOURCES tests/bench_probe_login_window.cpp
  LIBS velmira_shell ${velmira_shell_qml_plugins} velmira_test_support)
velmira_benchmark(bench_probe_bare_window SOURCES tests/bench_probe_bare_window.cpp
  LIBS Qt6::Quick Qt6::Qml Qt6::QuickControls2)
velmira_benchmark(bench_probe_shell_tour SOURCES tests/bench_probe_shell_tour.cpp
  LIBS velmira_shell ${velmira_shell_qml_plugins} velmira_shell_test_support)
if(TARGET bench_startup)
  add_dependencies(bench_startup bench_probe_login_window bench_probe_bare_window bench_probe_shell_tour velmira)
  # The team's shared start-up measure, kept beside the repository: the
  # program as a user starts it, against a bare window.
  target_compile_definitions(bench_startup PRIVATE
    VELMIRA_USER_START_SCRIPT="${PROJECT_SOURCE_DIR}/../../shared/bench/startup/run.sh")
  target_link_options(bench_probe_login_window PRIVATE "LINKER:--as-needed")
  # The login screen loads nothing it does not show before its first frame.
  add_test(NAME startup_footprint COMMAND bench_probe_login_window --footprint)
  set_tests_properties(startup_footprint PROPERTIES TIMEOUT 60 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endif()
