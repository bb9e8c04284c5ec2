import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmira.Theme
import Velmira.Assistant

// A sheet of the assistant's page: a centred dialog on wide windows, a
// bottom sheet on windows 699 wide or less. It takes the page's theme (a
// popup leaves the page's item tree) and holds plain text only.
T.Popup {
    id: sheet

    property string title
    property string contentKey
    property var theme: null
    property real maxWidth: 620
    property real maxHeight: 600
    property real sheetFraction: 0.72
    default property alias body: bodyItem.data
    readonly property real windowWidth: parent ? parent.width : 0
    readonly property real windowHeight: parent ? parent.height : 0
    readonly property bool isDialog: windowWidth > 699
    property alias headerActions: actionsRow.data

    parent: T.Overlay.overlay
    modal: true
    focus: true
    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside
    padding: 0
    width: isDialog ? Math.min(maxWidth, windowWidth - 32) : windowWidth
    height: isDialog ? Math.min(maxHeight, windowHeight - 32) : windowHeight * sheetFraction
    x: (windowWidth - width) / 2
    y: isDialog ? (windowHeight - height) / 2 : windowHeight - height

    T.Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.32) }
    background: Rectangle {
        ZuviTheme.theme: sheet.theme
        radius: sheet.isDialog ? 20 : 0
        color: ZuviTheme.tokens.surface
        border.width: sheet.isDialog ? 1 : 0
        border.color: ZuviTheme.tokens.border
    }
    contentItem: ColumnLayout {
        objectName: sheet.contentKey
        spacing: 0
        ZuviTheme.theme: sheet.theme
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: sheet.isDialog ? 8 : 16
            Layout.topMargin: sheet.isDialog ? 12 : 16
            Layout.bottomMargin: 8
            spacing: 8
            ZuviText {
                Layout.fillWidth: true
                text: sheet.title
                textStyle: "titleMedium"
                weight: 700
                maximumLineCount: 1
            }
            Row { id: actionsRow; spacing: 6 }
            ZuviIconButton {
                visible: sheet.isDialog
                iconRole: "close"
                tooltip: "关闭"
                onClicked: sheet.close()
            }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: ZuviTheme.tokens.border }
        Item {
            id: bodyItem
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
    }
}
