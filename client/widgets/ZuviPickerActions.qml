import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmira.Theme

// The "取消" and "确定" row under a picker.
RowLayout {
    id: actions

    property bool confirmEnabled: true
    property string confirmText: "确定"
    signal cancelled()
    signal confirmed()

    spacing: ZuviTheme.tokens.spaceSm
    Item { Layout.fillWidth: true }
    Repeater {
        model: [{ key: "zuviPickerCancel", text: "取消" }, { key: "zuviPickerConfirm", text: actions.confirmText }]
        delegate: T.Button {
            id: button
            required property var modelData
            required property int index
            objectName: modelData.key
            text: modelData.text
            enabled: index === 0 || actions.confirmEnabled
            implicitWidth: Math.max(72, label.implicitWidth + 2 * ZuviTheme.tokens.spaceLg)
            implicitHeight: ZuviTheme.tokens.controlMinHeight - 8
            hoverEnabled: true
            Accessible.role: Accessible.Button
            Accessible.name: text
            onClicked: index === 0 ? actions.cancelled() : actions.confirmed()
            Keys.onReturnPressed: clicked()
            Keys.onEnterPressed: clicked()
            background: Rectangle {
                radius: ZuviTheme.tokens.radiusSm
                color: button.index === 1 ? (button.enabled ? ZuviTheme.tokens.brand : ZuviTheme.tokens.surfaceMuted)
                                          : (button.hovered ? ZuviTheme.tokens.surfaceMuted : "transparent")
                ZuviFocusRing {
                    shown: button.visualFocus
                    cornerRadius: parent.radius
                }
            }
            contentItem: ZuviText {
                id: label
                text: button.text
                textStyle: "labelLarge"
                color: button.index === 1 ? (button.enabled ? "white" : ZuviTheme.tokens.textMuted)
                                          : ZuviTheme.tokens.brandText
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                wrapMode: Text.NoWrap
            }
        }
    }
}
