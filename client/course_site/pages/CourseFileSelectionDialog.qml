import QtQuick
import QtQuick.Controls as C
import QtQuick.Layouts
import Velmira.Theme
import Velmira.AppServices
import Velmira.CoursePages

// The course files to put into the ZIP: every file of the plan with a tick,
// the count and known size, and why a tick was refused.
ZuviModalFrame {
    id: dialog

    property CourseFileSelectionState selection

    objectName: "course-file-selection-dialog"
    title: "选择课程文件"
    iconRole: "download"
    implicitWidth: 560
    body: ColumnLayout {
        width: 560 - 2 * dialog.bodyInset
        spacing: ZuviTheme.tokens.spaceSm
        ZuviText {
            objectName: "selectionHeader"
            Layout.fillWidth: true
            text: dialog.selection ? dialog.selection.header : ""
            weight: 700
        }
        ZuviText {
            objectName: "selectionNotes"
            Layout.fillWidth: true
            visible: text !== ""
            text: dialog.selection ? dialog.selection.notes : ""
            textStyle: "bodySmall"
            color: ZuviTheme.tokens.textSecondary
        }
        ZuviText {
            objectName: "selectionError"
            Layout.fillWidth: true
            visible: text !== ""
            text: dialog.selection ? dialog.selection.errorMessage : ""
            color: ZuviTheme.tokens.dangerText
        }
        ZuviDivider { Layout.fillWidth: true }
        ListView {
            id: list
            objectName: "selectionList"
            Layout.fillWidth: true
            Layout.preferredHeight: (dialog.Window.window ? dialog.Window.window.height : 800) * 0.58 - 120
            clip: true
            model: dialog.selection ? dialog.selection.files : []
            C.ScrollBar.vertical: C.ScrollBar {}
            delegate: Rectangle {
                id: row
                required property var modelData
                required property int index
                objectName: "selectionRow" + index
                width: list.width
                implicitHeight: rowLayout.implicitHeight + 2 * ZuviTheme.tokens.spaceSm
                color: rowArea.containsMouse ? Qt.rgba(0, 0, 0, 0.04) : "transparent"
                Accessible.role: Accessible.CheckBox
                Accessible.name: modelData.name
                Accessible.checked: modelData.selected
                RowLayout {
                    id: rowLayout
                    x: ZuviTheme.tokens.spaceSm
                    y: ZuviTheme.tokens.spaceSm
                    width: parent.width - 2 * ZuviTheme.tokens.spaceSm
                    spacing: ZuviTheme.tokens.spaceSm
                    C.CheckBox {
                        objectName: "selectionCheck" + row.index
                        // The tick shows the selection and nothing else: a
                        // tick the selection refuses is never drawn.
                        checkable: false
                        checked: row.modelData.selected
                        onClicked: dialog.selection.toggle(row.index)
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        ZuviText {
                            Layout.fillWidth: true
                            text: row.modelData.name
                            maximumLineCount: 2
                            elide: Text.ElideRight
                        }
                        ZuviText {
                            Layout.fillWidth: true
                            text: row.modelData.line
                            textStyle: "bodySmall"
                            color: ZuviTheme.tokens.textSecondary
                        }
                    }
                }
                MouseArea {
                    id: rowArea
                    anchors.fill: parent
                    anchors.leftMargin: 48
                    hoverEnabled: true
                    onClicked: dialog.selection.toggle(row.index)
                }
            }
        }
    }
    footer: RowLayout {
        spacing: ZuviTheme.tokens.spaceSm
        AppActionButton {
            objectName: "selectionClear"
            text: "清空"
            onClicked: dialog.selection.clear()
        }
        Item { Layout.fillWidth: true }
        AppActionButton {
            objectName: "selectionCancel"
            text: "取消"
            onClicked: ZuviAdaptiveModal.close(dialog, false)
        }
        AppActionButton {
            objectName: "selectionNext"
            filled: true
            text: "下一步"
            enabled: dialog.selection !== null && dialog.selection.selectedCount > 0
            onClicked: ZuviAdaptiveModal.close(dialog, true)
        }
    }
}
