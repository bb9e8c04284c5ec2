import QtQuick
import QtQuick.Layouts
import Velmira.Theme
import Velmira.ShellCore

// Stand-in for the official web page until the embedded browser is built:
// the title bar with a back button and the address it would open.
Rectangle {
    id: page

    property string title
    property string url
    property var sessionController: null

    objectName: "officialWebPage"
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
                spacing: ZuviTheme.tokens.spaceSm
                ZuviIconButton {
                    objectName: "officialWebPageBack"
                    iconRole: "close"
                    tooltip: "返回"
                    onClicked: ZuviNavigation.pop(page)
                }
                ZuviText {
                    objectName: "officialWebPageTitle"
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
                width: Math.min(parent.width - 2 * ZuviTheme.tokens.spaceLg, 480)
                title: page.title
                subtitle: page.url
            }
        }
    }
}
