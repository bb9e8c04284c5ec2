import QtQuick
import QtQuick.Layouts
import Velmira.Theme
import Velmira.Assistant

// One message of the conversation: the user's bubble, or the assistant's
// reply with its activities, Markdown, actions, memory suggestions and
// controls. Every text is plain.
Item {
    id: row

    required property int index
    required property string content
    required property bool isUser
    required property bool isError
    required property bool compactError
    required property var actions
    required property var actionLinkIds
    required property var memorySuggestions
    required property string feedback
    required property var activities
    required property bool canRetry
    required property bool isLast
    property var pageState
    property bool turnInFlight: false

    signal editRequested(int index, string content)
    signal memoryEditRequested(int index, int suggestion, string content)

    width: ListView.view ? ListView.view.width : 400
    implicitHeight: (isUser ? userColumn.implicitHeight : assistantColumn.implicitHeight) + 16

    ColumnLayout {
        id: userColumn
        visible: row.isUser
        anchors.right: parent.right
        anchors.rightMargin: 16
        y: 8
        width: Math.min(620, row.width - 48)
        spacing: 4
        Rectangle {
            Layout.alignment: Qt.AlignRight
            Layout.maximumWidth: userColumn.width
            implicitWidth: Math.min(userColumn.width, userText.implicitWidth + 28)
            implicitHeight: userText.implicitHeight + 20
            radius: 16
            color: Qt.rgba(ZuviTheme.tokens.brand.r, ZuviTheme.tokens.brand.g, ZuviTheme.tokens.brand.b, 0.10)
            border.width: 1
            border.color: Qt.rgba(ZuviTheme.tokens.brand.r, ZuviTheme.tokens.brand.g, ZuviTheme.tokens.brand.b, 0.14)
            TextEdit {
                id: userText
                objectName: "assistant-user-text"
                x: 14
                y: 10
                width: parent.width - 28
                readOnly: true
                selectByMouse: true
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.Wrap
                text: row.content
                font.family: ZuviFonts.textFamily
                font.pixelSize: 15
                color: ZuviTheme.tokens.textPrimary
            }
        }
        Row {
            Layout.alignment: Qt.AlignRight
            ZuviIconButton {
                objectName: "assistant-user-copy"
                iconRole: "copy"
                iconSize: 16
                tooltip: "复制"
                onClicked: row.pageState.copyMessage(row.index)
            }
            ZuviIconButton {
                objectName: "assistant-user-edit"
                visible: !row.turnInFlight
                iconRole: "edit"
                iconSize: 16
                tooltip: "编辑并创建分支"
                onClicked: row.editRequested(row.index, row.content)
            }
        }
    }

    ColumnLayout {
        id: assistantColumn
        visible: !row.isUser
        x: 16
        y: 8
        width: row.width - 32
        spacing: 8

        AssistantActivityDisclosure {
            visible: row.activities.length > 0
            Layout.fillWidth: true
            activities: row.activities
        }
        Rectangle {
            visible: !row.compactError
            Layout.fillWidth: true
            implicitHeight: markdown.implicitHeight + (row.isError ? 24 : 0)
            radius: row.isError ? 12 : 0
            color: row.isError ? Qt.rgba(ZuviTheme.tokens.dangerContainer.r, ZuviTheme.tokens.dangerContainer.g,
                                         ZuviTheme.tokens.dangerContainer.b, 0.42) : "transparent"
            border.width: row.isError ? 1 : 0
            border.color: Qt.rgba(ZuviTheme.tokens.danger.r, ZuviTheme.tokens.danger.g, ZuviTheme.tokens.danger.b, 0.22)
            SafeAssistantMarkdown {
                id: markdown
                x: row.isError ? 12 : 0
                y: row.isError ? 12 : 0
                width: parent.width - (row.isError ? 24 : 0)
                text: row.content
                actionIds: row.actionLinkIds
                onActionActivated: (id) => row.pageState.runActionLink(row.index, id)
            }
        }
        Flow {
            visible: row.actions.length > 0
            Layout.fillWidth: true
            spacing: 8
            Repeater {
                model: row.actions
                delegate: AssistantButton {
                    required property var modelData
                    objectName: "assistant-action-" + modelData.index
                    variant: "tonal"
                    iconRole: modelData.iconRole
                    text: modelData.title
                    onClicked: row.pageState.runAction(row.index, modelData.index)
                }
            }
        }
        Rectangle {
            objectName: "assistant-memory-suggestion-panel"
            visible: row.memorySuggestions.length > 0
            Layout.fillWidth: true
            implicitHeight: suggestionColumn.implicitHeight + 24
            radius: 12
            color: Qt.rgba(ZuviTheme.tokens.brand.r, ZuviTheme.tokens.brand.g, ZuviTheme.tokens.brand.b, 0.07)
            border.width: 1
            border.color: Qt.rgba(ZuviTheme.tokens.brand.r, ZuviTheme.tokens.brand.g, ZuviTheme.tokens.brand.b, 0.18)
            Column {
                id: suggestionColumn
                x: 12
                y: 12
                width: parent.width - 24
                spacing: 8
                Row {
                    spacing: 8
                    ZuviIcon { role: "memory"; size: 18; color: ZuviTheme.tokens.textPrimary }
                    ZuviText { text: "记忆建议"; textStyle: "labelLarge"; weight: 800; wrapMode: Text.NoWrap }
                }
                Repeater {
                    model: row.memorySuggestions
                    delegate: Rectangle {
                        id: rectangleDelegate
                        required property var modelData
                        width: suggestionColumn.width
                        implicitHeight: suggestionContent.implicitHeight + 24
                        radius: 10
                        color: ZuviTheme.tokens.surface
                        border.width: 1
                        border.color: ZuviTheme.tokens.border
                        Column {
                            id: suggestionContent
                            x: 12
                            y: 12
                            width: parent.width - 24
                            spacing: 8
                            ZuviText { width: parent.width; text: rectangleDelegate.modelData.content; textStyle: "bodyMedium" }
                            Flow {
                                width: parent.width
                                spacing: 8
                                AssistantButton {
                                    objectName: "assistant-memory-suggestion-save"
                                    variant: "tonal"
                                    iconRole: "save"
                                    text: "保存"
                                    onClicked: row.pageState.saveMemorySuggestion(row.index, rectangleDelegate.modelData.index,
                                                                                  rectangleDelegate.modelData.content)
                                }
                                AssistantButton {
                                    objectName: "assistant-memory-suggestion-edit"
                                    variant: "outlined"
                                    iconRole: "edit"
                                    text: "编辑"
                                    onClicked: row.memoryEditRequested(row.index, rectangleDelegate.modelData.index, rectangleDelegate.modelData.content)
                                }
                                ZuviIconButton {
                                    objectName: "assistant-memory-suggestion-dismiss"
                                    iconRole: "close"
                                    tooltip: "忽略"
                                    onClicked: row.pageState.dismissMemorySuggestion(row.index, rectangleDelegate.modelData.index)
                                }
                            }
                        }
                    }
                }
            }
        }
        Row {
            visible: !row.compactError
            ZuviIconButton {
                objectName: "assistant-response-copy"
                iconRole: "copy"
                iconSize: 16
                tooltip: "复制"
                onClicked: row.pageState.copyMessage(row.index)
            }
            ZuviIconButton {
                objectName: "assistant-response-regenerate"
                visible: !row.isError && !row.turnInFlight
                iconRole: "regenerate"
                iconSize: 16
                tooltip: "重新生成并创建分支"
                onClicked: row.pageState.regenerate(row.index)
            }
            ZuviIconButton {
                objectName: "assistant-response-like"
                visible: !row.isError
                iconRole: "thumb_up"
                iconSize: 16
                iconColor: row.feedback === "up" ? ZuviTheme.tokens.brandText : ZuviTheme.tokens.textMuted
                tooltip: "赞"
                onClicked: row.pageState.setFeedback(row.index, row.feedback === "up" ? "" : "up")
            }
            ZuviIconButton {
                objectName: "assistant-response-dislike"
                visible: !row.isError
                iconRole: "thumb_down"
                iconSize: 16
                iconColor: row.feedback === "down" ? ZuviTheme.tokens.dangerText : ZuviTheme.tokens.textMuted
                tooltip: "踩"
                onClicked: row.pageState.setFeedback(row.index, row.feedback === "down" ? "" : "down")
            }
        }
        AssistantButton {
            objectName: "assistant-message-retry"
            visible: row.isError && row.canRetry && row.isLast
            variant: "outlined"
            iconRole: "retry"
            text: "重新生成这轮回复"
            onClicked: row.pageState.retry(row.index)
        }
    }
}
