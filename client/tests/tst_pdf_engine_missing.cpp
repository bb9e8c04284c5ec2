// A program whose PDF engine library cannot be loaded (an installation
// without it): the engine is looked for under a name no library has.
#include "core/format_error.h"
#include "timetable/pages/academic_calendar_page.h"
#include "platform/pdf_runtime.h"
#include "radar/services/mail_radar_attachment_processor.h"
#include "support/fake_web.h"
#include "support/qml_scene.h"
#include "support/test_pdf.h"

#include <QQmlEngineExtensionPlugin>
#include <QtConcurrent/QtConcurrentRun>
#include <QtTest>

// The QML modules are linked statically, so their plugins have to be named here for the imports in
// kScene, and those the modules make themselves, to resolve.
Q_IMPORT_QML_PLUGIN(Velmira_AcademicCalendarPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_PdfViewPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ThemePlugin)
Q_IMPORT_QML_PLUGIN(Velmira_PickersPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_AppServicesPlugin)
Q_IMPORT_QML_PLUGIN(Velmira_ShellCorePlugin)

using namespace velmira;
using velmira::test::FakeWeb;
using velmira::test::QmlScene;

namespace {

// In milliseconds, as the QTest wait macros take it.
constexpr int kWait = 20000;

const QByteArray kScene = R"(
import QtQuick
import QtQuick.Window
import Velmira.Theme
import Velmira.AcademicCalendar

Window {
    width: 720
    height: 900
    ZuviTheme.theme: AppTheme.light
    AcademicCalendarPage {
        anchors.fill: parent
        registryHost: "registry.zuvi.test"
    }
}
)";

} // namespace

class TstPdfEngineMissing : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        velmira::test::useSoftwareRendering();
        // The name has to be set before load(), which looks for the library under it. The expected
        // warning is also announced first: QTest fails the test if it never arrives, so the log
        // line is checked as well as the result.
        PdfRuntime::setLibraryName(QStringLiteral("velmira_pdf_bridge_missing"));
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral("^pdf: cannot load the PDF engine: .*velmira_pdf_bridge_missing")));
        QVERIFY(!PdfRuntime::load());
    }

    void calendarSaysWhyItShowsNoPage()
    {
        FakeWeb web;
        // The handbook page is not found, but both PDFs are served whole. What keeps the page from
        // showing them is then the engine, not the network. The fake web is declared before the
        // scene and so outlives it.
        web.on(QStringLiteral("https://registry.zuvi.test/current_students/student_handbook/Academic_Calendar.htm"),
               FakeWeb::reply(404));
        web.on(QStringLiteral("https://registry.zuvi.test/attachment/file/Academic_Calendar_for_S1_AY202627.pdf"),
               FakeWeb::reply(200, {}, test::makeTestPdf({QStringLiteral("本学期校历")})));
        web.on(QStringLiteral("https://registry.zuvi.test/attachment/file/Class_schedule_for_S1_AY202627.pdf"),
               FakeWeb::reply(200, {}, test::makeTestPdf({QStringLiteral("课程计划")})));
        QmlScene scene = velmira::test::makeQmlScene(kScene);
        QVERIFY(scene);
        QTRY_VERIFY_WITH_TIMEOUT(scene.visibleItem(QStringLiteral("academicCalendarPdfError")), kWait);
        QCOMPARE(scene.visibleItem(QStringLiteral("academicCalendarPdfError"))->property("text").toString(),
                 QStringLiteral("PDF 无法读取：本机的 PDF 组件无法加载"));
        // An error text beside a half-made page would be wrong too, so the first page item must be
        // absent.
        QVERIFY(!scene.visibleItem(QStringLiteral("academicCalendarPdfPage0")));
        QVERIFY(!scene.screenshot(QStringLiteral("pdf_engine_missing_calendar.png")).isEmpty());
    }

    // Read on a worker thread, as the radar reads attachments.
    void radarNotesWhyAnAttachmentWasNotRead()
    {
        const QByteArray pdf = test::makeTestPdf({QStringLiteral("通知")});
        QString message;
        // The lambda writes message by reference from the worker; waitForFinished() makes that
        // write complete before the comparison reads it. Without a FormatError the message stays
        // empty and the comparison fails.
        QtConcurrent::run([&] {
            try {
                MailRadarAttachmentProcessor::extract(QStringLiteral("通知.pdf"), QStringLiteral("pdf"), pdf);
            } catch (const FormatError &e) {
                message = e.message();
            }
        }).waitForFinished();
        QCOMPARE(message, QStringLiteral("PDF 附件无法打开：本机的 PDF 组件无法加载。"));
    }
};

QTEST_MAIN(TstPdfEngineMissing)
#include "tst_pdf_engine_missing.moc"
