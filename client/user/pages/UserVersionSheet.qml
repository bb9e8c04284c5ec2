import QtQuick
import QtQuick.Layouts
import Velmira.Theme

// The version details: application name, package name and full version.
Item {
    id: sheet

    required property var pageState
    property string presentation: "dialog"
    readonly property bool isDialog: presentation === "dialog"

    implicitWidth: 480
    implicitHeight: card.implicitHeight + (isDialog ? 0 : 32)

    Rectangle {
        id: card
        objectName: "user-version-info-card"
        x: sheet.isDialog ? 0 : 16
        y: sheet.isDialog ? 0 : 16
        width: sheet.width - 2 * x
        implicitHeight: column.implicitHeight + 40
        radius: sheet.isDialog ? 0 : ZuviTheme.tokens.radiusLg
        color: sheet.isDialog ? "transparent" : ZuviTheme.tokens.surface
        border.width: sheet.isDialog ? 0 : 1
        border.color: ZuviTheme.tokens.border

        ColumnLayout {
            id: column
            x: 20
            y: 20
            width: parent.width - 40
            spacing: 14
            RowLayout {
                Layout.fillWidth: true
                ZuviText {
                    Layout.fillWidth: true
                    text: "版本信息"
                    textStyle: "titleLarge"
                }
                ZuviIconButton {
                    objectName: "user-version-info-close"
                    visible: sheet.isDialog
                    iconRole: "close"
                    tooltip: "关闭"
                    onClicked: ZuviAdaptiveModal.close(sheet)
                }
            }
            Repeater {
                model: [
                    {label: "应用名称", value: sheet.pageState.applicationName, key: "user-version-app-name"},
                    {label: "包名", value: sheet.pageState.packageName, key: "user-version-package-name"},
                    {label: "版本", value: sheet.pageState.versionLabel, key: "user-version-label"}
                ]
                RowLayout {
                    id: rowLayoutDelegate
                    required property var modelData
                    Layout.fillWidth: true
                    spacing: 0
                    ZuviText {
                        Layout.preferredWidth: 92
                        Layout.alignment: Qt.AlignTop
                        text: rowLayoutDelegate.modelData.label
                        color: ZuviTheme.tokens.textSecondary
                    }
                    ZuviText {
                        objectName: rowLayoutDelegate.modelData.key
                        Layout.fillWidth: true
                        text: rowLayoutDelegate.modelData.value
                        weight: Font.Bold
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                    }
                }
            }
        }
    }
}
