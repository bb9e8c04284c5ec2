import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmira.Theme
import Velmira.Pickers
import Velmira.ShellCore
import Velmira.AppServices
import Velmira.AcademicCalendar
import Velmira.PdfView

// The university's academic calendar and class schedule, as the registry
// publishes them.
Rectangle {
    id: page

    // Empty: the build's registry host.
    property string registryHost
    readonly property alias state: pageState

    objectName: "academicCalendarPage"
    color: ZuviTheme.tokens.canvas

    AcademicCalendarPageState {
        id: pageState
        registryHost: page.registryHost
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 56
            color: ZuviTheme.tokens.surface
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: ZuviTheme.tokens.spaceSm
                anchors.rightMargin: ZuviTheme.tokens.spaceSm
                spacing: ZuviTheme.tokens.spaceSm
                ZuviIconButton {
                    objectName: "academicCalendarBack"
                    iconRole: "back"
                    tooltip: "返回"
                    onClicked: ZuviNavigation.pop(page)
                }
                ZuviText {
                    Layout.fillWidth: true
                    text: "校历"
                    textStyle: "titleMedium"
                    maximumLineCount: 1
                }
                ZuviIconButton {
                    objectName: "academicCalendarRefresh"
                    iconRole: "refresh"
                    tooltip: "刷新校历"
                    onClicked: pageState.reload()
                }
            }
        }
        ZuviDivider { Layout.fillWidth: true }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            ZuviLoadingState {
                objectName: "academicCalendarLoading"
                anchors.centerIn: parent
                visible: pageState.loading
                message: "正在加载校历"
            }

            ZuviErrorState {
                objectName: "academicCalendarError"
                anchors.centerIn: parent
                width: Math.min(parent.width - 2 * ZuviTheme.tokens.spaceXl, 480)
                visible: pageState.failed
                title: "校历加载失败"
                message: "请检查网络后重试。"
                action: AppActionButton {
                    objectName: "academicCalendarRetry"
                    filled: true
                    iconRole: "refresh"
                    text: "重试"
                    onClicked: pageState.reload()
                }
            }

            ColumnLayout {
                anchors.fill: parent
                visible: !pageState.loading && !pageState.failed
                spacing: ZuviTheme.tokens.spaceSm

                ZuviSegmentedChoice {
                    objectName: "academic-calendar-selector"
                    Layout.alignment: Qt.AlignHCenter
                    Layout.topMargin: ZuviTheme.tokens.spaceMd
                    Layout.preferredWidth: Math.min(page.width - 2 * ZuviTheme.tokens.spaceLg, 420)
                    firstText: "本学期校历"
                    secondText: "课程计划"
                    currentIndex: pageState.selectedKind
                    onActivated: index => pageState.selectedKind = index
                }

                // Keyed by the bytes: another document is a fresh view from its top.
                Repeater {
                    model: pageState.documentFileName !== "" ? [pageState.documentBytes] : []
                    delegate: AcademicCalendarPdfView {
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        fileName: pageState.documentFileName
                        bytes: modelData
                    }
                }
            }
        }
    }

    component AcademicCalendarPdfView: FocusScope {
        id: view
        required property var modelData
        property alias fileName: pdf.fileName
        property alias bytes: pdf.bytes
        objectName: "academicCalendarPdf"
        Accessible.name: fileName
        // The keys page and zoom the document as soon as it shows.
        focus: true

        PdfViewDocument { id: pdf }

        ZuviLoadingState {
            anchors.centerIn: parent
            visible: !pdf.ready && !pdf.failed
            message: "正在打开文件"
        }

        ZuviText {
            objectName: "academicCalendarPdfError"
            anchors.centerIn: parent
            visible: pdf.failed
            text: pdf.errorString
        }

        PdfPagesView {
            id: pages
            objectName: "academicCalendarPdfPages"
            anchors.fill: parent
            spacing: ZuviTheme.tokens.spaceMd
            topMargin: ZuviTheme.tokens.spaceSm
            bottomMargin: ZuviTheme.tokens.spaceLg
            sideMargin: ZuviTheme.tokens.spaceLg
            maximumPageWidth: 960
            document: pdf
            pageNamePrefix: "academicCalendarPdfPage"
            // The floating assistant button rests in the bottom right
            // corner (56 wide, 10 from the edges): the zoom control sits
            // above it.
            zoomControlBottomMargin: 10 + 56 + ZuviTheme.tokens.spaceMd
        }
    }
}
