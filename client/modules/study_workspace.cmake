# The study workspace: study windows and their protocol, the tabs, the
# document fetch, the PDF and PPTX viewer, the PPTX reader, and the study
# questions and page organisation through the assistant.

# The summaries of study conversations for the home page and the history.
velmira_module(study_models
  SOURCES study/models/study_history_summaries.h study/models/study_history_summaries.cpp
  LIBS Qt6::Core velmira_core velmira_assistant_conversation)

# The PPTX reader and the builder of study requests.
velmira_module(study_skill
  SOURCES
    study/services/pptx_study_document.h study/services/pptx_study_document.cpp
    study/services/study_mode_skill.h study/services/study_mode_skill.cpp
  LIBS Qt6::Core Qt6::Gui QCoro6::Core velmira_core velmira_media velmira_assistant_models)

# The tab model of a study window and the main window's study-mode switch;
# QML module Velmira.StudyState.
velmira_module(study_state
  SOURCES
    study/state/study_workspace_tab_controller.h study/state/study_workspace_tab_controller.cpp
    study/state/study_mode_controller.h study/state/study_mode_controller.cpp
  LIBS Qt6::Core Qt6::Qml QCoro6::Core velmira_core velmira_assistant_conversation
  QML_URI Velmira.StudyState
  RESOURCE_PREFIX /qt-project.org/imports)

# Study windows: their argument string and the window methods between them.
velmira_module(study_windows
  SOURCES study/services/study_window_manager.h study/services/study_window_manager.cpp
  LIBS Qt6::Core QCoro6::Core velmira_core velmira_json_value velmira_assistant_conversation
    velmira_shell_platform)

if(VELMIRA_BUILD_TESTS)
  # ZIP archives and presentations made in tests. A library of its own: the
  # course archive's minizip brings a header of the same name as libzip's.
  add_library(velmira_test_zip STATIC
    tests/support/test_zip.h tests/support/test_zip.cpp
    tests/support/test_pptx.h tests/support/test_pptx.cpp)
  target_include_directories(velmira_test_zip PUBLIC "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(velmira_test_zip PUBLIC Qt6::Core Qt6::Gui PRIVATE PkgConfig::LIBZIP)
endif()

velmira_test(tst_pptx_study_document SOURCES tests/tst_pptx_study_document.cpp
  LIBS velmira_study_skill velmira_test_zip)
velmira_test(tst_study_mode_skill SOURCES tests/tst_study_mode_skill.cpp
  LIBS velmira_study_skill velmira_test_support)
velmira_test(tst_study_state SOURCES tests/tst_study_state.cpp
  LIBS velmira_study_state velmira_study_models velmira_test_support)

# Preparing a study document: the gateway's copy, else the course site's file.
velmira_module(study_fetch
  SOURCES study/services/study_document_fetch.h study/services/study_document_fetch.cpp
  LIBS Qt6::Core QCoro6::Core velmira_core velmira_services_base velmira_assistant_gateway
    velmira_assistant_conversation velmira_study_skill)

velmira_test(tst_study_document_fetch SOURCES tests/tst_study_document_fetch.cpp
  LIBS velmira_study_fetch velmira_test_support velmira_test_zip)

# The document viewer: PDF pages, PPTX slides drawn from the reader's model,
# a placeholder for anything else; QML module Velmira.StudyViewer.
velmira_module(study_viewer
  SOURCES study/widgets/study_document_viewer.h study/widgets/study_document_viewer.cpp
  LIBS Qt6::Core Qt6::Gui Qt6::Qml Qt6::Quick Qt6::Concurrent QCoro6::Core velmira_core
    velmira_study_skill velmira_pdf_view velmira_theme
  QML_URI Velmira.StudyViewer
  RESOURCE_PREFIX /qt-project.org/imports
  QML_FILES study/widgets/StudyDocumentViewer.qml study/widgets/StudyDivider.qml)

velmira_test(tst_study_viewer SOURCES tests/tst_study_viewer.cpp
  LIBS velmira_study_viewer velmira_study_viewerplugin velmira_pdf_viewplugin velmira_themeplugin
    velmira_test_support velmira_test_zip Qt6::Quick)

# The study window: its application, the workspace state and screens; QML
# module Velmira.StudyWorkspace.
velmira_module(study_workspace
  SOURCES
    study/pages/study_workspace_page.h study/pages/study_workspace_page.cpp
    app/study_window_app.h app/study_window_app.cpp
  LIBS Qt6::Core Qt6::Gui Qt6::Qml Qt6::Quick Qt6::QuickControls2 QCoro6::Core velmira_core velmira_theme
    velmira_study_state velmira_study_viewer velmira_study_fetch velmira_study_windows velmira_study_models
    velmira_study_skill velmira_assistant_engine velmira_assistant_screens velmira_session velmira_ta_courses
    velmira_shell_platform velmira_platform velmira_app_services velmira_window_app_support
    velmira_themeplugin velmira_study_stateplugin velmira_study_viewerplugin velmira_pdf_viewplugin
    velmira_assistant_screensplugin
  QML_URI Velmira.StudyWorkspace
  RESOURCE_PREFIX /qt-project.org/imports
  QML_FILES
    app/StudyWindow.qml
    study/pages/StudyWorkspaceView.qml
    study/pages/StudyDocumentPane.qml
    study/widgets/StudyQuestionPane.qml
    study/widgets/StudyOrganizationPanel.qml)

velmira_test(tst_study_workspace SOURCES tests/tst_study_workspace.cpp
  LIBS velmira_study_workspace velmira_study_workspaceplugin velmira_shell_test_support velmira_test_zip Qt6::Quick
  ENV QT_QPA_PLATFORM=xcb QTWEBENGINE_DISABLE_SANDBOX=1
  TIMEOUT 300)

# A screen of 1280 × 800, smaller than the window's usual size.
velmira_test(tst_study_window_placement SOURCES tests/tst_study_window_placement.cpp
  LIBS velmira_study_workspace velmira_study_workspaceplugin velmira_shell_test_support Qt6::Quick
  ENV "QT_QPA_PLATFORM=offscreen:configfile=${PROJECT_SOURCE_DIR}/tests/support/screen_1280x800.json")

velmira_benchmark(bench_study_documents SOURCES tests/bench_study_documents.cpp
  LIBS velmira_study_viewer velmira_study_viewerplugin velmira_pdf_viewplugin velmira_themeplugin
    velmira_test_support velmira_test_zip Qt6::Quick Qt6::Test)

velmira_benchmark(bench_study_window_memory SOURCES tests/bench_study_window_memory.cpp
  LIBS velmira_shell ${velmira_shell_qml_plugins} velmira_study_workspace velmira_study_workspaceplugin
    velmira_shell_test_support velmira_test_zip Qt6::Quick Qt6::Test)

velmira_benchmark(bench_pptx_readers SOURCES tests/bench_pptx_readers.cpp
  LIBS velmira_study_skill velmira_mail_radar_attachments velmira_media velmira_test_support velmira_test_zip)
