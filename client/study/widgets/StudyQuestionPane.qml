import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmira.Theme
import Velmira.Assistant
import Velmira.StudyWorkspace

// The assistant column beside a study document: its questions and answers,
// the composer with the question scope, and the history of its question
// conversations.
Item {
    id: pane

    property StudyDocumentRuntime runtime
    readonly property bool busy: runtime !== null && (runtime.preparingQuestion || runtime.conversationSending)

    // ---- Questions --------------------------------------------------------------
    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        visible: pane.runtime !== null && !pane.runtime.historyShown

        RowLayout {
            Layout.fillWidth: true
            Layout.preferredHeight: 42
            Layout.leftMargin: 12
            Layout.rightMargin: 4
            ZuviIcon { role: "activity_quiz"; size: 18; color: ZuviTheme.tokens.textSecondary }
            ZuviText { Layout.fillWidth: true; text: "学业问答"; textStyle: "titleSmall" }
            ZuviIconButton {
                objectName: "study-question-history-button"
                iconRole: "clock"; iconSize: 18; tooltip: "问答历史"
                onClicked: pane.runtime.historyShown = true
            }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: ZuviTheme.tokens.border }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            ZuviText {
                anchors.centerIn: parent
                visible: pane.runtime && pane.runtime.questionMessages.length === 0 && !pane.runtime.questionPending
                text: "暂无问答记录"
                color: ZuviTheme.tokens.textSecondary
            }
            ListView {
                id: messages
                objectName: "study-question-messages"
                anchors.fill: parent
                anchors.margins: 12
                spacing: 10
                clip: true
                model: pane.runtime ? pane.runtime.questionMessages : []
                onCountChanged: positionViewAtEnd()
                delegate: Item {
                    id: itemDelegate
                    required property var modelData
                    required property int index
                    width: ListView.view.width
                    height: bubble.height + (retryButton.visible ? retryButton.height + 6 : 0)
                    Rectangle {
                        id: bubble
                        readonly property real limit: Math.min(parent.width, 520)
                        anchors.right: itemDelegate.modelData.user ? parent.right : undefined
                        width: itemDelegate.modelData.user ? Math.min(limit, userText.implicitWidth + 20) : limit
                        height: (itemDelegate.modelData.user ? userText.implicitHeight : answer.implicitHeight) + 16
                        radius: ZuviTheme.tokens.radiusSm
                        color: itemDelegate.modelData.user ? ZuviTheme.tokens.surfaceMuted
                                              : itemDelegate.modelData.error ? ZuviTheme.tokens.dangerContainer : "transparent"
                        TextEdit {
                            id: userText
                            visible: itemDelegate.modelData.user
                            x: 10; y: 8
                            width: bubble.limit - 20
                            readOnly: true
                            selectByMouse: true
                            textFormat: TextEdit.PlainText
                            wrapMode: TextEdit.Wrap
                            text: itemDelegate.modelData.user ? itemDelegate.modelData.content : ""
                            color: ZuviTheme.tokens.textPrimary
                            font.pixelSize: 14
                        }
                        SafeAssistantMarkdown {
                            id: answer
                            visible: !itemDelegate.modelData.user
                            x: 8; y: 8
                            width: bubble.limit - 16
                            sizeFactor: 0.8
                            text: itemDelegate.modelData.user ? "" : itemDelegate.modelData.content
                        }
                    }
                    // The failed answer tells the user to send the request
                    // again with the button below it.
                    AbstractButton {
                        id: retryButton
                        objectName: "study-question-retry-button"
                        visible: itemDelegate.modelData.retry === true
                        anchors.top: bubble.bottom
                        anchors.topMargin: 6
                        enabled: !pane.busy
                        focusPolicy: Qt.StrongFocus
                        implicitWidth: retryLabel.implicitWidth + 24
                        implicitHeight: 32
                        Accessible.role: Accessible.Button
                        Accessible.name: "重新发送"
                        background: Rectangle {
                            radius: ZuviTheme.tokens.radiusSm
                            color: retryButton.pressed || retryButton.hovered ? ZuviTheme.tokens.surfaceMuted : "transparent"
                            border.color: ZuviTheme.tokens.border
                            ZuviFocusRing { shown: retryButton.visualFocus; cornerRadius: ZuviTheme.tokens.radiusSm }
                        }
                        contentItem: ZuviText {
                            id: retryLabel
                            text: "重新发送"
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                            color: ZuviTheme.tokens.textPrimary
                        }
                        onClicked: pane.runtime.retryQuestionDetached(itemDelegate.index)
                    }
                }
                footer: Item {
                    width: messages.width
                    height: pane.runtime && pane.runtime.questionPending ? 36 : 0
                    ZuviProgressRing {
                        visible: parent.height > 0
                        anchors.centerIn: parent
                        width: 20; height: 20
                    }
                }
            }
        }

        Rectangle { Layout.fillWidth: true; height: 1; color: ZuviTheme.tokens.border }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.margins: 10
            spacing: 8

            Rectangle {
                Layout.fillWidth: true
                implicitHeight: Math.max(44, field.implicitHeight + 8)
                radius: ZuviTheme.tokens.radiusSm
                color: ZuviTheme.tokens.surfaceMuted
                border.color: ZuviTheme.tokens.border
                ZuviFocusRing {
                    shown: field.activeFocus
                    outset: 0
                    cornerRadius: parent.radius
                }
                ZuviTextArea {
                    id: field
                    objectName: "study-mode-question-field"
                    anchors.left: parent.left
                    anchors.right: sendButton.left
                    anchors.verticalCenter: parent.verticalCenter
                    placeholderText: "询问Pirra"
                    // Named by its hint, which it would say again as its
                    // description once complete.
                    Accessible.name: "询问Pirra"
                    Component.onCompleted: Accessible.description = ""
                    wrapMode: TextEdit.Wrap
                    textFormat: TextEdit.PlainText
                    background: null
                    // One to four lines.
                    implicitHeight: Math.min(contentHeight, font.pixelSize * 1.4 * 4) + topPadding + bottomPadding
                    text: pane.runtime ? pane.runtime.questionText : ""
                    onTextChanged: if (pane.runtime && pane.runtime.questionText !== text) pane.runtime.questionText = text
                    Keys.onReturnPressed: event => {
                        if (event.modifiers & Qt.ShiftModifier) {
                            event.accepted = false
                            return
                        }
                        if (!pane.busy)
                            pane.runtime.askDetached()
                    }
                }
                AbstractButton {
                    id: sendButton
                    objectName: "study-mode-question-send"
                    anchors.right: parent.right
                    anchors.rightMargin: 6
                    anchors.verticalCenter: parent.verticalCenter
                    width: 32; height: 32
                    enabled: !pane.busy
                    Accessible.name: "发送"
                    background: Rectangle { radius: 16; color: sendButton.enabled ? ZuviTheme.tokens.textPrimary : ZuviTheme.tokens.border }
                    contentItem: Item {
                        ZuviIcon { anchors.centerIn: parent; visible: !(pane.runtime && pane.runtime.preparingQuestion); role: "arrow_forward"; size: 18; color: ZuviTheme.tokens.surface }
                        ZuviProgressRing { anchors.centerIn: parent; visible: pane.runtime && pane.runtime.preparingQuestion; width: 16; height: 16 }
                    }
                    onClicked: pane.runtime.askDetached()
                }
            }

            RowLayout {
                objectName: "study-mode-question-scope"
                spacing: 4
                Repeater {
                    model: [{ label: "本页", tip: "询问本页" }, { label: "多页", tip: "选择多页提问" }, { label: "全文件", tip: "询问全文件" }]
                    delegate: Button {
                        required property var modelData
                        required property int index
                        objectName: "study-scope-" + index
                        // One scope of three: checkable, so a screen reader
                        // reads whether it is the one in force.
                        checkable: true
                        checked: !!pane.runtime && pane.runtime.scope === index
                        highlighted: checked
                        text: modelData.label
                        ToolTip.visible: hovered
                        ToolTip.text: modelData.tip
                        Accessible.name: modelData.tip
                        onClicked: {
                            checked = Qt.binding(() => !!pane.runtime && pane.runtime.scope === index)
                            if (index === 1) {
                                if (pane.runtime.hasCurrentPage)
                                    selector.openFor(pane.runtime)
                            } else {
                                pane.runtime.changeScope(index)
                            }
                        }
                    }
                }
            }
            ZuviText {
                objectName: "study-question-status"
                Layout.fillWidth: true
                visible: pane.runtime && pane.runtime.questionStatus !== ""
                text: pane.runtime ? pane.runtime.questionStatus : ""
                color: ZuviTheme.tokens.dangerText
                wrapMode: Text.Wrap
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            // Switched off (here or in the main window): a question sends
            // nothing; this is the way back on, for every window.
            AbstractButton {
                id: enableButton
                objectName: "study-enable-assistant-button"
                visible: pane.runtime !== null && pane.runtime.assistantOff
                focusPolicy: Qt.StrongFocus
                implicitWidth: enableLabel.implicitWidth + 24
                implicitHeight: 32
                Accessible.role: Accessible.Button
                Accessible.name: "启用Pirra"
                Accessible.description: "请先阅读说明并启用Pirra。"
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()
                background: Rectangle {
                    radius: ZuviTheme.tokens.radiusSm
                    color: enableButton.pressed || enableButton.hovered ? ZuviTheme.tokens.surfaceMuted : "transparent"
                    border.color: ZuviTheme.tokens.border
                    ZuviFocusRing { shown: enableButton.visualFocus; cornerRadius: ZuviTheme.tokens.radiusSm }
                }
                contentItem: ZuviText {
                    id: enableLabel
                    text: "启用Pirra"
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    color: ZuviTheme.tokens.textPrimary
                }
                onClicked: pane.runtime.enableAssistantDetached()
            }
        }
    }

    // ---- History ------------------------------------------------------------------
    ColumnLayout {
        objectName: "study-mode-question-history"
        anchors.fill: parent
        spacing: 0
        visible: pane.runtime !== null && pane.runtime.historyShown

        RowLayout {
            Layout.fillWidth: true
            Layout.preferredHeight: 42
            Layout.leftMargin: 4
            Layout.rightMargin: 4
            ZuviIconButton { iconRole: "back"; iconSize: 18; tooltip: "返回问答"; onClicked: pane.runtime.historyShown = false }
            ZuviText { Layout.fillWidth: true; text: "问答记录"; textStyle: "titleSmall" }
            ZuviIconButton {
                objectName: "study-question-new"
                iconRole: "add"; iconSize: 18; tooltip: "新建问答"
                onClicked: pane.runtime.newConversationDetached()
            }
        }
        Rectangle { Layout.fillWidth: true; height: 1; color: ZuviTheme.tokens.border }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            ZuviText {
                anchors.centerIn: parent
                visible: pane.runtime && pane.runtime.historyRows.length === 0
                text: "暂无问答记录"
                color: ZuviTheme.tokens.textSecondary
            }
            ListView {
                anchors.fill: parent
                clip: true
                model: pane.runtime ? pane.runtime.historyRows : []
                delegate: Rectangle {
                    id: rectangleDelegate
                    required property var modelData
                    objectName: "study-question-history-" + modelData.id
                    width: ListView.view.width
                    height: 52
                    color: modelData.bound ? ZuviTheme.tokens.surfaceMuted : "transparent"
                    Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: ZuviTheme.tokens.border }
                    ColumnLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 12
                        anchors.rightMargin: 12
                        spacing: 2
                        ZuviText { Layout.fillWidth: true; text: rectangleDelegate.modelData.title; elide: Text.ElideRight; maximumLineCount: 1; font.bold: rectangleDelegate.modelData.bound }
                        ZuviText { text: rectangleDelegate.modelData.time; textStyle: "labelSmall"; color: ZuviTheme.tokens.textSecondary }
                    }
                    TapHandler { onTapped: pane.runtime.bindConversation(modelData.id) }
                }
            }
        }
    }

    // ---- Page selector ---------------------------------------------------------
    Popup {
        id: selector
        objectName: "study-page-selector"
        modal: true
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(620, (parent ? parent.width : 620) - 48)
        height: Math.min(560, (parent ? parent.height : 560) - 48)
        property var target: null
        property var chosen: []
        function openFor(runtime) {
            target = runtime
            const start = runtime.selectedPages.length > 0 ? runtime.selectedPages.slice(0, 8) : [runtime.currentPage]
            chosen = start
            open()
        }
        function toggle(page) {
            const list = chosen.slice()
            const at = list.indexOf(page)
            if (at >= 0)
                list.splice(at, 1)
            else if (list.length < 8)
                list.push(page)
            chosen = list
        }
        background: Rectangle { color: ZuviTheme.tokens.surface; radius: ZuviTheme.tokens.radiusMd; border.color: ZuviTheme.tokens.border }
        contentItem: ColumnLayout {
            spacing: 8
            RowLayout {
                Layout.fillWidth: true
                ZuviText { objectName: "study-page-selector-title"; Layout.fillWidth: true; text: "选择页面  " + selector.chosen.length + " / 8"; textStyle: "titleMedium" }
                Button {
                    objectName: "study-page-selector-done"
                    text: "完成"
                    enabled: selector.chosen.length > 0
                    onClicked: {
                        const target = selector.target
                        const pages = selector.chosen
                        selector.close()
                        target.chooseSelectedPages(pages)
                    }
                }
                ZuviIconButton { iconRole: "close"; tooltip: "关闭"; onClicked: selector.close() }
            }
            GridView {
                id: grid
                objectName: "study-page-selector-grid"
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                readonly property int columns: width >= 480 ? 7 : 5
                cellWidth: width / columns
                cellHeight: 52
                model: selector.target ? selector.target.pageCount : 0
                delegate: Item {
                    required property int index
                    readonly property int page: index + 1
                    readonly property bool picked: selector.chosen.indexOf(page) >= 0
                    width: grid.cellWidth
                    height: grid.cellHeight
                    Button {
                        objectName: "study-page-choice-" + parent.page
                        anchors.fill: parent
                        anchors.margins: 4
                        text: (parent.picked ? "✓ " : "") + parent.page
                        highlighted: parent.picked
                        enabled: parent.picked || selector.chosen.length < 8
                        onClicked: selector.toggle(parent.page)
                    }
                }
            }
        }
    }
}
