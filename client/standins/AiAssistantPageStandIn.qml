import QtQuick
import QtQuick.Layouts
import Velmira.Theme
import Velmira.ShellCore

// Stand-in for the assistant page until the assistant's screens are built.
Rectangle {
    id: page

    property var assistantController: null
    property var navigationCoordinator: null

    objectName: "aiAssistantPage"
    color: ZuviTheme.tokens.canvas

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: ZuviTheme.tokens.spaceSm
            ZuviIconButton {
                objectName: "aiAssistantPageClose"
                iconRole: "close"
                tooltip: "关闭"
                onClicked: ZuviNavigation.pop(page)
            }
            ZuviText {
                Layout.fillWidth: true
                text: "Pirra"
                textStyle: "titleMedium"
            }
        }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            ZuviEmptyState {
                anchors.centerIn: parent
                width: Math.min(parent.width - 2 * ZuviTheme.tokens.spaceLg, 420)
                title: page.assistantController && page.assistantController.errorMessage !== ""
                       ? page.assistantController.errorMessage : "Pirra即将推出。"
            }
        }
    }
}
