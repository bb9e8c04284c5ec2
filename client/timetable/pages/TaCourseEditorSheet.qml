import QtQuick
import QtQuick.Controls as C
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmira.Theme
import Velmira.Pickers

// The TA course editor inside its adaptive modal. The values and their rules
// live in `editor` (TaCourseEditorState); this lays them out and opens the
// time and week pickers.
Item {
    id: sheet

    property string presentation: "dialog"
    property var editor: null
    readonly property bool isDialog: presentation === "dialog"
    readonly property var tokens: ZuviTheme.tokens

    objectName: "ta-course-editor-content"
    implicitWidth: 680
    implicitHeight: column.implicitHeight + 2 * tokens.spaceLg

    function save() {
        if (!editor)
            return
        const problem = editor.submit()
        if (problem !== "")
            ZuviNoticeMessenger.showSnackBar(sheet, problem)
        else
            ZuviAdaptiveModal.close(sheet, true)
    }

    Component {
        id: startPicker
        ZuviTimePicker { helpText: "选择开始时间"; initialMinutes: sheet.editor ? sheet.editor.startMinutes : 0 }
    }
    Component {
        id: endPicker
        ZuviTimePicker { helpText: "选择结束时间"; initialMinutes: sheet.editor ? sheet.editor.endMinutes : 0 }
    }
    Component {
        id: weekPicker
        ZuviDatePicker {
            helpText: "选择适用周"
            firstDate: "2020-01-01"
            lastDate: "2035-12-31"
            initialDate: sheet.editor ? sheet.editor.weekPickerStart() : ""
        }
    }

    component ValueTile: T.AbstractButton {
        id: tile
        property string label
        property string value
        property string iconRole
        Layout.fillWidth: true
        implicitHeight: 64
        hoverEnabled: true
        Accessible.role: Accessible.Button
        Accessible.name: label + " " + value
        Keys.onReturnPressed: tile.clicked()
        Keys.onEnterPressed: tile.clicked()
        background: Rectangle {
            radius: ZuviTheme.tokens.radiusSm
            color: tile.hovered ? ZuviTheme.tokens.surfaceMuted : ZuviTheme.tokens.surface
            border.width: 1
            border.color: ZuviTheme.tokens.border
            ZuviFocusRing {
                shown: tile.visualFocus
                cornerRadius: parent.radius
            }
        }
        contentItem: RowLayout {
            spacing: ZuviTheme.tokens.spaceMd
            ZuviIcon {
                Layout.leftMargin: ZuviTheme.tokens.spaceMd
                role: tile.iconRole
                size: 20
                color: ZuviTheme.tokens.brandText
            }
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                ZuviText { text: tile.label; textStyle: "labelMedium"; color: ZuviTheme.tokens.textSecondary; wrapMode: Text.NoWrap }
                ZuviText {
                    objectName: tile.objectName + "-value"
                    Layout.fillWidth: true
                    text: tile.value
                    textStyle: "titleMedium"
                    weight: 700
                    wrapMode: Text.NoWrap
                }
            }
        }
    }

    component EditorField: C.TextField {
        id: field
        Layout.fillWidth: true
        font.family: ZuviFonts.textFamily
        font.pixelSize: 16
        color: ZuviTheme.tokens.textPrimary
        placeholderTextColor: ZuviTheme.tokens.textMuted
        selectByMouse: true
        implicitHeight: ZuviTheme.tokens.controlMinHeight
        leftPadding: ZuviTheme.tokens.spaceMd
        background: Rectangle {
            radius: ZuviTheme.tokens.radiusSm
            color: ZuviTheme.tokens.surfaceMuted
            border.width: field.activeFocus ? 1.4 : 1
            border.color: field.activeFocus ? ZuviTheme.tokens.brand : ZuviTheme.tokens.border
        }
    }

    component FieldLabel: ZuviText {
        textStyle: "labelLarge"
        color: ZuviTheme.tokens.textSecondary
        wrapMode: Text.NoWrap
    }

    Rectangle {
        anchors.fill: parent
        color: sheet.tokens.surface
        visible: !sheet.isDialog
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: column.implicitHeight + 2 * sheet.tokens.spaceLg
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        ColumnLayout {
            id: column
            x: sheet.tokens.spaceLg
            y: sheet.tokens.spaceLg
            width: flick.width - 2 * sheet.tokens.spaceLg
            spacing: sheet.tokens.spaceMd

            RowLayout {
                Layout.fillWidth: true
                ZuviText {
                    objectName: "ta-course-editor-title"
                    Layout.fillWidth: true
                    text: sheet.editor ? sheet.editor.editorTitle : ""
                    textStyle: "titleLarge"
                    weight: 700
                    wrapMode: Text.NoWrap
                }
                ZuviIconButton {
                    objectName: "ta-course-editor-close"
                    visible: sheet.isDialog
                    iconRole: "close"
                    tooltip: "关闭"
                    onClicked: ZuviAdaptiveModal.close(sheet)
                }
            }

            FieldLabel { text: "名称" }
            EditorField {
                id: titleField
                objectName: "ta-course-editor-title-field"
                placeholderText: "例如：TA Workshop"
                text: sheet.editor ? sheet.editor.title : ""
                onTextEdited: if (sheet.editor) sheet.editor.title = text
                onAccepted: locationField.forceActiveFocus()
                Accessible.name: "名称"
            }
            FieldLabel { text: "地点" }
            EditorField {
                id: locationField
                objectName: "ta-course-editor-location-field"
                placeholderText: "例如：B201 / Zoom"
                text: sheet.editor ? sheet.editor.location : ""
                onTextEdited: if (sheet.editor) sheet.editor.location = text
                Accessible.name: "地点"
            }
            C.ComboBox {
                id: weekdayBox
                objectName: "ta-course-editor-weekday"
                Layout.fillWidth: true
                implicitHeight: sheet.tokens.controlMinHeight
                model: ["周一", "周二", "周三", "周四", "周五", "周六", "周日"]
                currentIndex: sheet.editor ? sheet.editor.weekday - 1 : 0
                font.family: ZuviFonts.textFamily
                font.pixelSize: 16
                contentItem: ZuviText {
                    leftPadding: sheet.tokens.spaceMd
                    text: weekdayBox.displayText
                    textStyle: "bodyLarge"
                    verticalAlignment: Text.AlignVCenter
                    wrapMode: Text.NoWrap
                }
                background: Rectangle {
                    radius: sheet.tokens.radiusSm
                    color: sheet.tokens.surfaceMuted
                    border.width: weekdayBox.activeFocus ? 1.4 : 1
                    border.color: weekdayBox.activeFocus ? sheet.tokens.brand : sheet.tokens.border
                }
                onActivated: (index) => { if (sheet.editor) sheet.editor.weekday = index + 1 }
                Accessible.name: "星期"
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: sheet.tokens.spaceMd
                ValueTile {
                    objectName: "ta-course-editor-start"
                    label: "开始时间"
                    value: sheet.editor ? sheet.editor.startLabel : ""
                    iconRole: "clock"
                    onClicked: if (sheet.editor) sheet.editor.openPicker(startPicker, sheet, "选择开始时间", "start")
                }
                ValueTile {
                    objectName: "ta-course-editor-end"
                    label: "结束时间"
                    value: sheet.editor ? sheet.editor.endLabel : ""
                    iconRole: "clock"
                    onClicked: if (sheet.editor) sheet.editor.openPicker(endPicker, sheet, "选择结束时间", "end")
                }
            }
            FieldLabel { text: "重复方式" }
            ZuviSegmentedChoice {
                objectName: "ta-course-editor-repeat"
                Layout.fillWidth: true
                firstText: "每周"
                secondText: "单独一周"
                currentIndex: sheet.editor && sheet.editor.singleWeek ? 1 : 0
                onActivated: (index) => { if (sheet.editor) sheet.editor.chooseRepeat(index === 1) }
            }
            ValueTile {
                objectName: "ta-course-editor-week"
                visible: sheet.editor !== null && sheet.editor.singleWeek
                label: "适用周"
                value: sheet.editor ? sheet.editor.weekLabel : ""
                iconRole: "event"
                onClicked: if (sheet.editor) sheet.editor.openPicker(weekPicker, sheet, "选择适用周", "week")
            }
            TaCourseTextButton {
                objectName: "ta-course-editor-save"
                Layout.fillWidth: true
                Layout.topMargin: sheet.tokens.spaceSm
                filled: true
                text: "保存"
                onClicked: sheet.save()
            }
        }
    }
}
