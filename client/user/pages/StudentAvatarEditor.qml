import QtQuick
import QtQuick.Layouts
import Velmira.Theme
import Velmira.Pickers
import Velmira.AvatarStage
import Velmira.User

// The avatar editor: every choice is applied and saved at once. As a dialog
// it fills a box 760 high; as a sheet it draws its own draggable sheet
// (opening at 0.92 of the window, between 0.72 and 0.98).
Item {
    id: editor

    required property var controller
    property string presentation: "dialog"
    readonly property bool isSheet: presentation === "bottomSheet"
    readonly property real windowHeight: Window.window ? Window.window.height : 800
    property real sheetFraction: 0.92
    readonly property var tokens: ZuviTheme.tokens
    readonly property var icons: ["person", "palette", "person", "palette", "avatar_top", "avatar_bottom", "avatar_shoes",
                                   "avatar_accessory", "info"]

    objectName: "student-avatar-editor"
    implicitWidth: 980
    implicitHeight: isSheet ? windowHeight * sheetFraction : 760

    Rectangle {
        id: surface
        anchors.fill: parent
        color: editor.isSheet ? editor.tokens.canvas : "transparent"
        radius: editor.isSheet ? 28 : 0
        // Square lower corners on the sheet.
        Rectangle {
            visible: editor.isSheet
            anchors.bottom: parent.bottom
            width: parent.width
            height: 28
            color: parent.color
        }
    }

    RowLayout {
        id: header
        x: 20
        y: 16
        width: parent.width - 40
        height: 48
        ZuviText {
            Layout.fillWidth: true
            text: "虚拟形象"
            textStyle: "titleLarge"
        }
        ZuviIconButton {
            objectName: "student-avatar-editor-reset"
            iconRole: "refresh"
            tooltip: "重置"
            enabled: !editor.controller.isSaving
            onClicked: editor.controller.resetProfile()
        }
        ZuviIconButton {
            objectName: "student-avatar-editor-close"
            iconRole: "close"
            tooltip: "关闭"
            onClicked: ZuviAdaptiveModal.close(editor)
        }
    }
    // The sheet is dragged by its header.
    DragHandler {
        enabled: editor.isSheet
        target: null
        xAxis.enabled: false
        property real startFraction: 0.92
        onActiveChanged: if (active) startFraction = editor.sheetFraction
        onTranslationChanged: editor.sheetFraction = Math.max(0.72, Math.min(0.98,
                                  startFraction - translation.y / Math.max(1, editor.windowHeight)))
        grabPermissions: PointerHandler.CanTakeOverFromAnything
    }

    Item {
        id: body
        objectName: body.wide ? "student-avatar-editor-wide" : "student-avatar-editor-stacked"
        readonly property bool wide: width >= 720
        anchors.top: header.bottom
        anchors.topMargin: 8
        anchors.bottom: parent.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 20

        StudentAvatarStage {
            objectName: "student-avatar-editor-stage"
            visible: body.wide
            width: 320
            height: body.height
            options: editor.controller.options
        }

        Flickable {
            objectName: "student-avatar-editor-controls"
            x: body.wide ? 320 + 24 : 0
            width: body.width - x
            height: body.height
            contentHeight: scrollColumn.implicitHeight + 24
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            Column {
                id: scrollColumn
                width: parent.width
                spacing: 16
                StudentAvatarStage {
                    objectName: "student-avatar-editor-stage-stacked"
                    visible: !body.wide
                    width: parent.width
                    height: visible ? 310 : 0
                    options: editor.controller.options
                }
                Repeater {
                    model: editor.controller.sections
                    Column {
                        id: section
                        required property var modelData
                        readonly property int current: editor.controller.options[modelData.field]
                        objectName: "student-avatar-section-" + modelData.field
                        width: scrollColumn.width
                        spacing: 10
                        Row {
                            spacing: 8
                            ZuviIcon {
                                objectName: "student-avatar-section-icon-" + section.modelData.field
                                role: editor.icons[section.modelData.field]
                                size: 18
                                color: editor.tokens.brandText
                                anchors.verticalCenter: parent.verticalCenter
                            }
                            ZuviText {
                                text: section.modelData.title
                                textStyle: "titleSmall"
                            }
                        }
                        Flow {
                            width: parent.width
                            spacing: 8
                            Repeater {
                                model: section.modelData.options
                                Loader {
                                    id: loaderDelegate
                                    required property int index
                                    required property var modelData
                                    sourceComponent: section.modelData.swatches ? swatch : chip
                                    Component {
                                        id: chip
                                        ZuviChoiceChip {
                                            objectName: "student-avatar-option-" + section.modelData.field + "-" + loaderDelegate.modelData.name
                                            text: loaderDelegate.modelData.label
                                            selected: section.current === loaderDelegate.index
                                            onChosen: editor.controller.choose(section.modelData.field, loaderDelegate.index)
                                        }
                                    }
                                    Component {
                                        id: swatch
                                        Rectangle {
                                            objectName: "student-avatar-option-" + section.modelData.field + "-" + loaderDelegate.modelData.name
                                            readonly property bool selected: section.current === loaderDelegate.index
                                            width: 44
                                            height: 44
                                            radius: 22
                                            color: loaderDelegate.modelData.color
                                            border.width: selected ? 4 : 2
                                            border.color: selected ? editor.tokens.brand : Qt.alpha("white", 0.72)
                                            Behavior on border.width { NumberAnimation { duration: 160 } }
                                            Accessible.role: Accessible.RadioButton
                                            Accessible.name: loaderDelegate.modelData.label
                                            Accessible.checked: selected
                                            Rectangle {
                                                visible: parent.selected
                                                anchors.centerIn: parent
                                                width: 56
                                                height: 56
                                                radius: 28
                                                z: -1
                                                color: Qt.alpha(editor.tokens.brand, 0.22)
                                            }
                                            TapHandler {
                                                onTapped: editor.controller.choose(section.modelData.field, loaderDelegate.index)
                                            }
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
