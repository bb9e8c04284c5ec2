import QtQuick
import QtQuick.Controls as C
import QtQuick.Layouts
import Velmira.Theme
import Velmira.AppServices

// The last question before anything is downloaded: how many files, their
// first names, and where the files and the login cookie go.
ZuviModalFrame {
    id: dialog

    property var confirmation: ({})

    objectName: "course-download-confirmation-dialog"
    title: confirmation.title || ""
    iconRole: "download"
    implicitWidth: 520
    body: Flickable {
        width: 520 - 2 * dialog.bodyInset
        implicitHeight: Math.min(content.implicitHeight, 360)
        contentHeight: content.implicitHeight
        clip: true
        C.ScrollBar.vertical: C.ScrollBar {}
        ColumnLayout {
            id: content
            width: parent.width
            spacing: ZuviTheme.tokens.spaceSm
            ZuviText {
                objectName: "confirmationLead"
                Layout.fillWidth: true
                text: dialog.confirmation.lead || ""
            }
            Repeater {
                model: dialog.confirmation.names || []
                ZuviText {
                    required property string modelData
                    Layout.fillWidth: true
                    text: modelData
                }
            }
            ZuviText {
                objectName: "confirmationMore"
                Layout.fillWidth: true
                visible: text !== ""
                text: dialog.confirmation.more || ""
                textStyle: "bodySmall"
            }
            ZuviText {
                Layout.fillWidth: true
                text: "确认后会按“章节 / 活动 / 文件名”生成 ZIP 并保存到Pirra资源库。登录 Cookie 只会发送到 Quorel 同源地址，文件正文不会交给Pirra服务端。"
                textStyle: "bodySmall"
                color: ZuviTheme.tokens.textSecondary
            }
        }
    }
    footer: RowLayout {
        spacing: ZuviTheme.tokens.spaceSm
        Item { Layout.fillWidth: true }
        AppActionButton {
            objectName: "confirmationCancel"
            text: "取消"
            onClicked: ZuviAdaptiveModal.close(dialog, false)
        }
        AppActionButton {
            objectName: "confirmationBuild"
            filled: true
            text: "生成 ZIP"
            onClicked: ZuviAdaptiveModal.close(dialog, true)
        }
    }
}
