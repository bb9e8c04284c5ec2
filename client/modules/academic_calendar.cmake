# The university's official academic calendar and class schedule: the
# registry's two PDFs and the page that shows them. QML module
# Velmira.AcademicCalendar.
if(NOT TARGET Qt6::Pdf)
  find_package(Qt6 REQUIRED COMPONENTS Pdf)
endif()

velmira_module(academic_calendar_documents
  SOURCES timetable/services/official_academic_calendar_repository.h timetable/services/official_academic_calendar_repository.cpp
  LIBS Qt6::Core QCoro6::Core velmira_core velmira_html velmira_services_base velmira_config)

velmira_test(tst_official_academic_calendar SOURCES tests/tst_official_academic_calendar.cpp
  LIBS Qt6::Gui velmira_academic_calendar_documents velmira_test_support)

# The PDF engine, reached through an interface whose implementation the
# program loads when the first PDF is opened.
velmira_module(pdf_runtime
  SOURCES platform/pdf_runtime.h platform/pdf_runtime.cpp
  LIBS Qt6::Core Qt6::Gui velmira_platform)
# The only code that links the engine.
velmira_loadable_library(velmira_pdf_bridge SOURCES platform/pdf_bridge.cpp LIBS Qt6::Core Qt6::Gui Qt6::Pdf)

# The PDF view shared by the calendar and the study windows; QML module
# Velmira.PdfView.
velmira_module(pdf_view
  SOURCES widgets/pdf_view.h widgets/pdf_view.cpp
  LIBS Qt6::Core Qt6::Gui Qt6::Qml Qt6::Quick QCoro6::Core velmira_core velmira_theme velmira_pdf_runtime
  QML_URI Velmira.PdfView
  RESOURCE_PREFIX /qt-project.org/imports
  QML_FILES widgets/PdfPagesView.qml)

velmira_module(academic_calendar
  SOURCES timetable/pages/academic_calendar_page.h timetable/pages/academic_calendar_page.cpp
  LIBS Qt6::Core Qt6::Gui Qt6::Qml Qt6::Quick QCoro6::Core velmira_academic_calendar_documents
    velmira_theme velmira_pickers velmira_app_services velmira_shell_core velmira_pdf_view
  QML_URI Velmira.AcademicCalendar
  RESOURCE_PREFIX /qt-project.org/imports
  QML_FILES timetable/pages/AcademicCalendarPage.qml)

velmira_test(tst_academic_calendar_page SOURCES tests/tst_academic_calendar_page.cpp
  LIBS velmira_academic_calendar velmira_academic_calendarplugin velmira_pdf_viewplugin velmira_themeplugin velmira_pickersplugin
    velmira_app_servicesplugin velmira_shell_coreplugin velmira_test_support Qt6::Quick)

velmira_benchmark(bench_academic_calendar SOURCES tests/bench_academic_calendar.cpp
  LIBS velmira_pdf_view velmira_pdf_viewplugin velmira_themeplugin velmira_test_support Qt6::Quick)

# A program whose PDF engine library cannot be loaded. The test compiles the
# loader itself, without the build folder to fall back on (its objects come
# before the loader's library, which is then never linked), and runs from a
# folder of its own, where no engine library lies.
velmira_test(tst_pdf_engine_missing SOURCES tests/tst_pdf_engine_missing.cpp
  LIBS velmira_academic_calendar velmira_academic_calendarplugin velmira_pdf_viewplugin velmira_themeplugin
    velmira_pickersplugin velmira_app_servicesplugin velmira_shell_coreplugin velmira_mail_radar_attachments
    velmira_test_support Qt6::Quick Qt6::Concurrent)
