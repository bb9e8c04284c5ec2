import QtQuick
import QtQuick.Controls as C
import QtQuick.Layouts
import Velmira.Theme
import Velmira.AppServices
import Velmira.TextInput

// The editor of one of the student's places: name (required) and note.
// Closes with {name, note} trimmed, or with nothing.
ZuviModalFrame {
    id: editor

    property var initial: ({})
    readonly property bool editing: (initial.name || "") !== ""
    property bool showErrors: false

    objectName: "campus-user-place-editor-frame"
    title: editing ? "编辑地点" : "标记地点"
    iconRole: "pin"
    implicitWidth: 520
    body: ColumnLayout {
        spacing: ZuviTheme.tokens.spaceMd
        ZuviText { text: "地点名称"; textStyle: "labelLarge" }
        C.TextField {
            id: nameField
            objectName: "campus-user-place-name"
            Layout.fillWidth: true
            text: editor.initial.name || ""
            maximumLength: 60
            font.family: ZuviFonts.textFamily
            focus: true
            Component.onCompleted: forceActiveFocus()
            onAccepted: noteField.forceActiveFocus()
        }
        ZuviText {
            objectName: "campus-user-place-name-error"
            visible: editor.showErrors && nameField.text.trim() === ""
            text: "请输入地点名称"
            color: ZuviTheme.tokens.dangerText
            textStyle: "bodySmall"
        }
        ZuviText { text: "备注"; textStyle: "labelLarge" }
        ZuviTextArea {
            id: noteField
            objectName: "campus-user-place-note"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.max(3, Math.min(5, lineCount)) * 22 + 16
            text: editor.initial.note || ""
            wrapMode: TextEdit.Wrap
            font.family: ZuviFonts.textFamily
            // A TextArea has no length limit of its own.
            TextLengthLimiter { target: noteField; maximumLength: 160 }
            background: Rectangle { radius: ZuviTheme.tokens.radiusSm; color: ZuviTheme.tokens.surfaceMuted; border.color: ZuviTheme.tokens.border }
        }
    }
    footer: RowLayout {
        spacing: ZuviTheme.tokens.spaceSm
        Item { Layout.fillWidth: true }
        AppActionButton {
            objectName: "campus-user-place-cancel"
            text: "取消"
            onClicked: ZuviAdaptiveModal.close(editor, undefined)
        }
        AppActionButton {
            objectName: "campus-user-place-save"
            filled: true
            iconRole: "save"
            text: "保存"
            onClicked: {
                if (nameField.text.trim() === "") {
                    editor.showErrors = true
                    return
                }
                ZuviAdaptiveModal.close(editor, { name: nameField.text.trim(), note: noteField.text.trim() })
            }
        }
    }
}
