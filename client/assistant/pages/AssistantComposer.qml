import QtQuick
import QtQuick.Controls as C
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmira.Theme
import Velmira.TextInput
import Velmira.Assistant

// The composer: follow-up suggestions, attachment cards, the text field,
// "添加内容", the thinking-effort control and "发送".
ColumnLayout {
    id: composer

    property var pageState
    readonly property alias input: input
    readonly property bool blocked: pageState.composerBlocked

    signal sourcesRequested()

    function send() {
        if (composer.pageState.send(input.text))
            input.clear()
    }

    spacing: 8

    Column {
        objectName: "assistant-suggestion-strip"
        visible: composer.pageState.suggestions.length > 0
        Layout.fillWidth: true
        Layout.leftMargin: 12
        Layout.rightMargin: 12
        spacing: 6
        Accessible.role: Accessible.Grouping
        Accessible.name: "Pirra提供了" + composer.pageState.suggestions.length + "个选项"
        Repeater {
            model: composer.pageState.suggestions
            delegate: AssistantButton {
                required property var modelData
                required property int index
                objectName: "assistant-suggestion-" + index
                width: parent.width
                variant: "outlined"
                iconRole: modelData.isOther ? "edit" : "next"
                text: modelData.label
                enabled: !composer.blocked && !composer.pageState.sendingCurrent
                Accessible.name: modelData.accessibleName
                onClicked: {
                    const outcome = composer.pageState.selectSuggestion(index, input.text)
                    if (outcome === "focus") {
                        input.forceActiveFocus()
                    } else if (outcome.startsWith("fill:")) {
                        input.text = outcome.substring(5)
                        input.cursorPosition = input.length
                        input.forceActiveFocus()
                    }
                }
            }
        }
    }

    Rectangle {
        objectName: "assistant-composer-surface"
        Layout.fillWidth: true
        Layout.leftMargin: 12
        Layout.rightMargin: 12
        Layout.bottomMargin: 12
        implicitHeight: surfaceColumn.implicitHeight + 16
        radius: 20
        color: ZuviTheme.tokens.surface
        border.width: input.activeFocus ? 1.5 : 1
        border.color: input.activeFocus ? ZuviTheme.tokens.brand : ZuviTheme.tokens.border

        ColumnLayout {
            id: surfaceColumn
            x: 8
            y: 8
            width: parent.width - 16
            spacing: 4

            Row {
                visible: composer.pageState.attachments.length > 0
                Layout.fillWidth: true
                height: 60
                spacing: 8
                Repeater {
                    model: composer.pageState.attachments
                    delegate: Rectangle {
                        id: rectangleDelegate
                        required property var modelData
                        required property int index
                        objectName: "assistant-attachment-" + index
                        width: 224
                        height: 60
                        radius: 12
                        color: ZuviTheme.tokens.surfaceMuted
                        Accessible.role: Accessible.StaticText
                        Accessible.name: "已添加附件 " + modelData.name
                        RowLayout {
                            anchors.fill: parent
                            anchors.leftMargin: 10
                            spacing: 8
                            ZuviIcon {
                                role: rectangleDelegate.modelData.isResource ? "library" : rectangleDelegate.modelData.isImage ? "image" : "file"
                                size: 22
                            }
                            Column {
                                Layout.fillWidth: true
                                ZuviText { width: parent.width; text: rectangleDelegate.modelData.name; maximumLineCount: 1; wrapMode: Text.NoWrap }
                                ZuviText {
                                    width: parent.width
                                    text: rectangleDelegate.modelData.kind + " · " + rectangleDelegate.modelData.sizeText
                                    textStyle: "labelSmall"
                                    color: ZuviTheme.tokens.textMuted
                                    wrapMode: Text.NoWrap
                                }
                            }
                            ZuviIconButton {
                                iconRole: "close"
                                iconSize: 16
                                tooltip: "移除 " + rectangleDelegate.modelData.name
                                enabled: composer.pageState.assistantEnabled
                                onClicked: composer.pageState.removeAttachment(rectangleDelegate.index)
                            }
                        }
                    }
                }
            }

            C.ScrollView {
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(input.implicitHeight, 5 * 22 + 16)
                ZuviTextArea {
                    id: input
                    objectName: "assistant-composer-input"
                    ZuviFocusRing { shown: input.activeFocus; outset: 0 }
                    placeholderText: "问问Pirra"
                    Accessible.name: placeholderText
                    textFormat: TextEdit.PlainText
                    wrapMode: TextEdit.Wrap
                    enabled: composer.pageState.assistantEnabled
                    color: ZuviTheme.tokens.textPrimary
                    placeholderTextColor: ZuviTheme.tokens.textMuted
                    background: null
                    font.family: ZuviFonts.textFamily
                    font.pixelSize: 15
                    // Enter belongs to the input method while it composes.
                    Keys.onPressed: (event) => {
                        if (event.key !== Qt.Key_Return && event.key !== Qt.Key_Enter)
                            return
                        if (input.inputMethodComposing)
                            return
                        event.accepted = true
                        if (event.modifiers & Qt.ShiftModifier) {
                            const edit = AssistantRules.newLine(input.text, input.selectionStart, input.selectionEnd)
                            if (edit.valid) {
                                input.text = edit.text
                                input.cursorPosition = edit.cursor
                            }
                        } else {
                            composer.send()
                        }
                    }
                }
            }
            TextLengthLimiter { target: input; maximumLength: 4000 }

            RowLayout {
                Layout.fillWidth: true
                AssistantButton {
                    objectName: "assistant-add-content"
                    variant: "text"
                    iconRole: "attach"
                    text: "添加内容"
                    enabled: !composer.blocked
                    onClicked: composer.sourcesRequested()
                }
                ThinkingEffortControl {
                    mode: composer.pageState.thinkingMode
                    enabled: !composer.blocked
                    onModeChosen: (mode) => composer.pageState.chooseThinkingMode(mode)
                }
                Item { Layout.fillWidth: true }
                AssistantButton {
                    objectName: "assistant-send"
                    variant: "filled"
                    iconRole: "send"
                    text: "发送"
                    enabled: !composer.blocked && !composer.pageState.sendingCurrent
                    onClicked: composer.send()
                }
            }
        }
    }
}
