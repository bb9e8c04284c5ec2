import QtQuick
import QtQuick.Layouts
import Velmira.Theme
import Velmira.ShellCore

// Stand-in for the campus directory and campus navigation pages until their
// area is built: a titled page with a way back and the shared empty panel.
// What it was opened with stays on the page for tests.
Rectangle {
    id: page

    property string title
    property string standInRoute
    property var session: null
    property string initialQuery
    property string owner

    objectName: "campusPageStandIn"
    color: ZuviTheme.tokens.canvas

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
                    objectName: "campusPageStandInBack"
                    iconRole: "back"
                    tooltip: "返回"
                    onClicked: ZuviNavigation.pop(page)
                }
                ZuviText {
                    Layout.fillWidth: true
                    text: page.title
                    textStyle: "titleMedium"
                    maximumLineCount: 1
                }
            }
        }
        ZuviDivider { Layout.fillWidth: true }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            ZuviEmptyState {
                anchors.centerIn: parent
                width: Math.min(parent.width - 2 * ZuviTheme.tokens.spaceLg, 420)
                title: page.title
                subtitle: "此页面即将推出。"
            }
        }
    }
}
