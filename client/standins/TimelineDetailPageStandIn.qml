import QtQuick
import QtQuick.Layouts
import Velmira.Theme
import Velmira.ShellCore

// Stand-in for the timeline detail page until the course pages exist: a
// title bar with the name and a back action; the opener's inputs stay on
// the page for tests.
Rectangle {
    id: page

    property string title
    property var pageInputs

    objectName: "TimelineDetailPageStandIn"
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
                ZuviIconButton {
                    objectName: "standInBack"
                    iconRole: "back"
                    tooltip: "返回"
                    onClicked: ZuviNavigation.pop(page)
                }
                ZuviText {
                    objectName: "standInTitle"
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
