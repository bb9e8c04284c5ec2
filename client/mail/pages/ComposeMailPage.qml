import QtQuick
import QtQuick.Controls as C
import QtQuick.Layouts
import Velmira.Theme
import Velmira.Mail

// Writing a mail: recipients, subject, the body with its formatting
// commands, attachments, and for a reply the quoted mail below. A compact
// column below 880 pixels, a desktop workspace from 880 on.
FocusScope {
    id: page

    property var controller: null
    readonly property var st: controller ? controller.state : null
    readonly property var tokens: ZuviTheme.tokens
    readonly property bool desktop: width >= 880

    objectName: page.desktop ? "compose-desktop-workspace" : "compose-compact"
    focus: true

    Component.onCompleted: if (controller) {
        controller.exitDialogComponent = exitDialog
        controller.pageItem = page
        if (st.autofocusField === "to")
            toField.input.forceActiveFocus()
        else if (st.autofocusField === "body")
            body.forceActiveFocus()
    }

    Component {
        id: exitDialog
        ComposeExitDialog {}
    }
    Component {
        id: previewDialog
        Item {
            property string presentation: "dialog"
            objectName: "compose-preview-content"
            implicitWidth: 720
            implicitHeight: Math.min(720, previewColumn.implicitHeight + 48)
            ColumnLayout {
                id: previewColumn
                anchors.fill: parent
                anchors.margins: 24
                spacing: 8
                ZuviText { text: "邮件预览"; textStyle: "titleSmall" }
                ZuviText {
                    Layout.fillWidth: true
                    text: page.st.subject.trim() !== "" ? page.st.subject.trim() : "无主题"
                    textStyle: "titleLarge"
                    weight: 800
                    maximumLineCount: 2
                    wrapMode: Text.Wrap
                    color: page.tokens.textPrimary
                }
                ZuviText { Layout.fillWidth: true; text: page.st.to.trim(); textStyle: "bodySmall" }
                Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: page.tokens.border }
                C.ScrollView {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    TextEdit {
                        readOnly: true
                        selectByMouse: true
                        textFormat: TextEdit.PlainText
                        wrapMode: TextEdit.Wrap
                        font.family: ZuviFonts.textFamily
                        color: page.tokens.textPrimary
                        text: page.st.body !== "" ? page.st.body : " "
                    }
                }
                ZuviText {
                    visible: page.st.heldBackNotice !== ""
                    Layout.fillWidth: true
                    text: page.st.heldBackNotice
                    textStyle: "bodySmall"
                    color: page.tokens.textSecondary
                    wrapMode: Text.Wrap
                }
            }
        }
    }
    Component {
        id: linkDialog
        Item {
            id: linkContent
            property string presentation: "dialog"
            implicitWidth: 420
            implicitHeight: linkColumn.implicitHeight + 48
            ColumnLayout {
                id: linkColumn
                anchors.fill: parent
                anchors.margins: 24
                spacing: 12
                ZuviText { text: "插入链接"; textStyle: "titleMedium"; color: page.tokens.textPrimary }
                C.TextField {
                    id: linkField
                    objectName: "compose-link-field"
                    Layout.fillWidth: true
                    placeholderText: "https://"
                    placeholderTextColor: ZuviTheme.tokens.textMuted
                    inputMethodHints: Qt.ImhUrlCharactersOnly
                    Component.onCompleted: forceActiveFocus()
                    onAccepted: ZuviAdaptiveModal.close(linkContent, text.trim())
                }
                RowLayout {
                    Item { Layout.fillWidth: true }
                    MailButton { text: "取消"; onClicked: ZuviAdaptiveModal.close(linkContent, "") }
                    MailButton { text: "插入"; filled: true; onClicked: ZuviAdaptiveModal.close(linkContent, linkField.text.trim()) }
                }
            }
        }
    }

    function applyEdit(edit) {
        body.text = edit.text
        body.select(edit.selectionStart, edit.selectionEnd)
    }
    function insert(text) {
        page.applyEdit(page.st.insertBodyText(body.activeFocus ? body.selectionStart : -1,
                                              body.activeFocus ? body.selectionEnd : -1, text))
    }

    Rectangle {
        anchors.fill: parent
        color: page.tokens.canvas
    }

    AssistantReviewFrame {
        objectName: "compose-review-frame"
        anchors.fill: parent
        z: 5
        active: page.st !== null && page.st.assistantReviewActive
    }

    component ComposeField: RowLayout {
        id: fieldRow
        property string label
        property alias input: fieldInput
        property alias text: fieldInput.text
        property Item trailing: null
        // Keyboard hooks for a suggestion list: each answers whether it took the key.
        property var moveHighlight: (step) => false
        property var submitHighlight: () => false
        property var dismiss: () => false
        signal edited(string text)
        Layout.fillWidth: true
        // Rows keep their height when the suggestions take room: the body
        // gives it up.
        Layout.minimumHeight: page.desktop ? 46 : 56
        Layout.preferredHeight: page.desktop ? 46 : 56
        spacing: 0
        ZuviText {
            Layout.preferredWidth: page.desktop ? 72 : 68
            text: fieldRow.label + "："
            textStyle: "bodyMedium"
            color: page.tokens.textSecondary
        }
        C.TextField {
            id: fieldInput
            Accessible.name: fieldRow.label
            Layout.fillWidth: true
            font.family: ZuviFonts.textFamily
            font.pixelSize: 15
            color: page.tokens.textPrimary
            background: Rectangle {
                color: "transparent"
                Rectangle {
                    anchors.bottom: parent.bottom
                    width: parent.width
                    height: fieldInput.activeFocus ? 2 : 0
                    color: page.tokens.brand
                }
            }
            onTextEdited: fieldRow.edited(text)
            Keys.onUpPressed: (event) => event.accepted = fieldRow.moveHighlight(-1)
            Keys.onDownPressed: (event) => event.accepted = fieldRow.moveHighlight(1)
            Keys.onReturnPressed: (event) => event.accepted = fieldRow.submitHighlight()
            Keys.onEnterPressed: (event) => event.accepted = fieldRow.submitHighlight()
            Keys.onEscapePressed: (event) => event.accepted = fieldRow.dismiss()
        }
        ZuviSlot { item: fieldRow.trailing }
    }

    component ToolbarButton: MailButton {
        implicitHeight: page.desktop ? 36 : 44
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: page.desktop ? page.tokens.spaceLg : 0
        spacing: page.tokens.spaceSm

        // Compact top bar.
        Item {
            visible: !page.desktop
            Layout.fillWidth: true
            implicitHeight: 56
            MailButton {
                objectName: page.desktop ? "" : "compose-close"
                anchors.left: parent.left
                anchors.leftMargin: page.tokens.spaceSm
                anchors.verticalCenter: parent.verticalCenter
                iconName: "close"
                Accessible.name: "关闭"
                C.ToolTip.text: "关闭"
                enabled: page.st !== null && !page.st.sending
                onClicked: page.st.cancel()
            }
            ColumnLayout {
                anchors.centerIn: parent
                width: Math.max(0, parent.width - 200)
                spacing: 0
                ZuviText { Layout.alignment: Qt.AlignHCenter; text: page.st ? page.st.title : ""; weight: 700; color: page.tokens.textPrimary }
                ZuviText {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.maximumWidth: parent.width
                    text: page.st ? page.st.senderEmail : ""
                    textStyle: "bodySmall"
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
            }
            MailButton {
                objectName: page.desktop ? "" : "compose-send"
                anchors.right: parent.right
                anchors.rightMargin: page.tokens.spaceSm
                anchors.verticalCenter: parent.verticalCenter
                text: page.st && page.st.sending ? "" : "发送"
                busy: page.st !== null && page.st.sending
                enabled: page.st !== null && !page.st.sending
                onClicked: page.st.send()
            }
        }

        // Desktop header.
        RowLayout {
            visible: page.desktop
            Layout.fillWidth: true
            Layout.maximumWidth: 1240
            Layout.alignment: Qt.AlignHCenter
            implicitHeight: 44
            spacing: page.tokens.spaceSm
            MailButton {
                objectName: page.desktop ? "compose-close" : ""
                iconName: "close"
                Accessible.name: "关闭"
                C.ToolTip.text: "关闭"
                implicitWidth: 44
                enabled: page.st !== null && !page.st.sending
                onClicked: page.st.cancel()
            }
            ZuviText { text: page.st ? page.st.title : ""; textStyle: "titleMedium"; weight: 700; color: page.tokens.textPrimary }
            ZuviText { Layout.maximumWidth: 320; text: page.st ? page.st.senderEmail : ""; textStyle: "bodySmall"; elide: Text.ElideRight; maximumLineCount: 1 }
            Item { Layout.fillWidth: true }
            MailButton {
                objectName: "compose-preview"
                text: "预览"
                outlined: true
                enabled: page.st !== null && !page.st.sending
                onClicked: ZuviAdaptiveModal.open(previewDialog, page, 720, 720, "邮件预览", {})
            }
            MailButton {
                objectName: "compose-save-draft"
                text: "存草稿"
                outlined: true
                enabled: page.st !== null && !page.st.sending && !page.st.savingDraft
                onClicked: page.st.saveDraft()
            }
            MailButton {
                objectName: page.desktop ? "compose-send" : ""
                text: "发送"
                iconName: "send"
                filled: true
                busy: page.st !== null && page.st.sending
                enabled: page.st !== null && !page.st.sending
                onClicked: page.st.send()
            }
        }

        // The editor.
        Rectangle {
            objectName: page.desktop ? "compose-desktop-editor" : "compose-editor"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.maximumWidth: page.desktop ? 1240 : 980
            Layout.alignment: Qt.AlignHCenter
            radius: page.desktop ? page.tokens.radiusMd : 0
            color: page.tokens.surface
            border.width: page.desktop ? 1 : 0
            border.color: page.tokens.border
            clip: true

            C.ProgressBar {
                anchors.top: parent.top
                width: parent.width
                height: 2
                visible: page.st !== null && page.st.savingDraft
                indeterminate: true
            }

            ColumnLayout {
                anchors.fill: parent
                anchors.leftMargin: page.tokens.spaceLg
                anchors.rightMargin: page.tokens.spaceLg
                spacing: 0

                ComposeField {
                    id: toField
                    objectName: "compose-recipient-field"
                    label: "收件人"
                    text: page.st ? page.st.to : ""
                    input.inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText // qmllint disable unqualified
                    onEdited: (text) => {
                        page.st.to = text
                        recipientOptions.highlighted = -1
                        recipientOptions.dismissed = false
                        page.st.searchRecipients(text)
                    }
                    dismiss: () => {
                        if (!recipientOptions.visible)
                            return false
                        recipientOptions.dismissed = true
                        recipientOptions.highlighted = -1
                        return true
                    }
                    moveHighlight: (step) => {
                        if (!recipientOptions.visible)
                            return false
                        const count = recipientOptions.options.length
                        const current = recipientOptions.highlighted
                        recipientOptions.highlighted = current < 0 ? (step > 0 ? 0 : count - 1)
                                                                   : (current + step + count) % count
                        return true
                    }
                    submitHighlight: () => {
                        if (!recipientOptions.visible || recipientOptions.highlighted < 0)
                            return false
                        recipientOptions.choose(recipientOptions.highlighted)
                        return true
                    }
                    trailing: RowLayout {
                        spacing: 4
                        ZuviProgressRing {
                            objectName: "compose-recipient-searching"
                            visible: page.st !== null && page.st.searchingRecipients
                            implicitWidth: 18
                            implicitHeight: 18
                        }
                        MailIcon {
                            visible: !(page.st !== null && page.st.searchingRecipients)
                            name: "contacts"
                            size: 18
                        }
                        MailButton {
                            objectName: "compose-toggle-cc-bcc"
                            text: page.st && page.st.showCcBcc ? "收起" : "抄送密送"
                            onClicked: page.st.toggleCcBcc()
                        }
                    }
                }
                // The campus directory's matches, in the column under the
                // row: they push the rows below down rather than cover them,
                // and Escape puts them away until the next keystroke.
                Rectangle {
                    id: recipientOptions
                    objectName: "compose-recipient-options-surface"
                    readonly property var options: page.st ? page.st.recipientOptions : []
                    property int highlighted: -1
                    property bool dismissed: false
                    function choose(index) {
                        page.st.chooseRecipient(index)
                        highlighted = -1
                        toField.input.cursorPosition = toField.input.text.length
                    }
                    onOptionsChanged: {
                        highlighted = -1
                        dismissed = false
                    }
                    Layout.leftMargin: page.desktop ? 72 : 68
                    Layout.preferredWidth: Math.min(page.desktop ? 720 : 560, toField.width - Layout.leftMargin)
                    Layout.bottomMargin: 4
                    implicitHeight: Math.min(336, optionList.contentHeight + 8)
                    visible: options.length > 0 && toField.input.activeFocus && !dismissed
                    radius: page.tokens.radiusMd
                    color: page.tokens.surface
                    border.width: 1
                    border.color: page.tokens.border
                    ListView {
                        id: optionList
                        anchors.fill: parent
                        anchors.margins: 4
                        clip: true
                        model: recipientOptions.options
                        boundsBehavior: Flickable.StopAtBounds
                        currentIndex: recipientOptions.highlighted
                        onCurrentIndexChanged: if (currentIndex >= 0) positionViewAtIndex(currentIndex, ListView.Contain)
                        delegate: Rectangle {
                            id: optionRow
                            required property var modelData
                            required property int index
                            objectName: "compose-recipient-option"
                            width: ListView.view.width
                            implicitHeight: 56
                            radius: page.tokens.radiusSm
                            color: index === recipientOptions.highlighted || optionHover.hovered
                                   ? Qt.alpha(page.tokens.brand, 0.10) : "transparent"
                            Accessible.role: Accessible.Button
                            Accessible.name: modelData.name + " " + modelData.email
                            HoverHandler { id: optionHover }
                            TapHandler { onTapped: recipientOptions.choose(optionRow.index) }
                            RowLayout {
                                anchors.fill: parent
                                anchors.leftMargin: 8
                                anchors.rightMargin: 8
                                spacing: 10
                                MailSenderAvatar {
                                    sender: optionRow.modelData.avatarSender
                                    size: 36
                                    portraits: page.controller ? page.controller.portraits : null
                                }
                                ColumnLayout {
                                    Layout.fillWidth: true
                                    spacing: 2
                                    RowLayout {
                                        Layout.fillWidth: true
                                        spacing: 8
                                        ZuviText {
                                            Layout.maximumWidth: implicitWidth
                                            Layout.fillWidth: true
                                            text: optionRow.modelData.name
                                            textStyle: "bodyMedium"
                                            weight: 700
                                            elide: Text.ElideRight
                                            maximumLineCount: 1
                                            color: page.tokens.textPrimary
                                        }
                                        ZuviText {
                                            Layout.fillWidth: true
                                            text: optionRow.modelData.email
                                            textStyle: "bodySmall"
                                            elide: Text.ElideRight
                                            maximumLineCount: 1
                                            color: page.tokens.brandText
                                        }
                                    }
                                    ZuviText {
                                        Layout.fillWidth: true
                                        visible: optionRow.modelData.detail !== ""
                                        text: optionRow.modelData.detail
                                        textStyle: "bodySmall"
                                        elide: Text.ElideRight
                                        maximumLineCount: 1
                                        color: page.tokens.textSecondary
                                    }
                                }
                            }
                        }
                    }
                }
                ComposeField {
                    objectName: "compose-cc-field"
                    visible: page.st !== null && page.st.showCcBcc
                    label: "抄送"
                    text: page.st ? page.st.cc : ""
                    onEdited: (text) => page.st.cc = text
                }
                ComposeField {
                    objectName: "compose-bcc-field"
                    visible: page.st !== null && page.st.showCcBcc
                    label: "密送"
                    text: page.st ? page.st.bcc : ""
                    onEdited: (text) => page.st.bcc = text
                }
                ComposeField {
                    objectName: "compose-subject-field"
                    label: "主题"
                    text: page.st ? page.st.subject : ""
                    onEdited: (text) => page.st.subject = text
                }
                Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: page.tokens.border }

                Flickable {
                    objectName: "compose-editor-toolbar"
                    Layout.fillWidth: true
                    implicitHeight: page.desktop ? 42 : 52
                    contentWidth: toolRow.implicitWidth
                    flickableDirection: Flickable.HorizontalFlick
                    clip: true
                    RowLayout {
                        id: toolRow
                        height: parent.height
                        spacing: 2
                        ToolbarButton {
                            objectName: page.desktop ? "compose-toolbar-attachment" : "compose-add-attachment"
                            text: page.desktop ? "附件" : ""
                            iconName: "attach_file"
                            C.ToolTip.text: "添加附件"
                            enabled: page.st !== null && !page.st.sending
                            onClicked: page.st.pickAttachments()
                        }
                        ToolbarButton {
                            objectName: "compose-toolbar-image"
                            text: page.desktop ? "图片" : ""
                            iconName: "image"
                            C.ToolTip.text: "添加图片"
                            enabled: page.st !== null && !page.st.sending
                            onClicked: page.st.pickImages()
                        }
                        Rectangle { implicitWidth: 1; implicitHeight: 20; color: page.tokens.border }
                        ToolbarButton {
                            objectName: "compose-toolbar-bullets"; iconName: "format_list_bulleted"; C.ToolTip.text: "项目列表"
                            onClicked: page.applyEdit(page.st.prefixLines(body.selectionStart, body.selectionEnd, "bullets"))
                        }
                        ToolbarButton {
                            objectName: "compose-toolbar-numbered"; iconName: "format_list_numbered"; C.ToolTip.text: "编号列表"
                            onClicked: page.applyEdit(page.st.prefixLines(body.selectionStart, body.selectionEnd, "numbered"))
                        }
                        ToolbarButton {
                            objectName: "compose-toolbar-quote"; iconName: "format_quote"; C.ToolTip.text: "引用"
                            onClicked: page.applyEdit(page.st.prefixLines(body.selectionStart, body.selectionEnd, "quote"))
                        }
                        ToolbarButton {
                            objectName: "compose-toolbar-divider"; iconName: "horizontal_rule"; C.ToolTip.text: "分隔线"
                            onClicked: page.insert("\n————————\n")
                        }
                        ToolbarButton {
                            objectName: "compose-toolbar-link"; iconName: "link"; C.ToolTip.text: "插入链接"
                            onClicked: ZuviAdaptiveModal.open(linkDialog, page, 240, 420, "插入链接", {}).then(function (url) {
                                if (url && page.st)
                                    page.insert(url)
                            })
                        }
                        ToolbarButton {
                            id: emojiButton
                            objectName: "compose-toolbar-emoji"; iconName: "insert_emoticon"; C.ToolTip.text: "表情"
                            onClicked: emojiMenu.open()
                            C.Menu {
                                id: emojiMenu
                                y: emojiButton.height
                                Repeater {
                                    model: ["🙂", "👍", "🎉", "🙏"]
                                    ZuviMenuItem { required property string modelData; text: modelData; onTriggered: page.insert(modelData) }
                                }
                            }
                        }
                    }
                }
                Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: page.tokens.border }

                C.ScrollView {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    ZuviTextArea {
                        id: body
                        objectName: "compose-body"
                        placeholderText: "正文"
                        placeholderTextColor: page.tokens.textMuted
                        Accessible.name: placeholderText
                        // The field sets its hint as its description once it
                        // is complete; the hint is its name here already.
                        Component.onCompleted: Accessible.description = Qt.binding(() => page.st ? page.st.heldBackNotice : "")
                        wrapMode: TextEdit.Wrap
                        textFormat: TextEdit.PlainText
                        font.family: ZuviFonts.textFamily
                        font.pixelSize: 15
                        color: page.tokens.textPrimary
                        background: null
                        // The body reaches the window's bottom: in a compact
                        // window the button rests higher, above the bar room.
                        bottomPadding: ZuviAdaptive.floatingButtonRoomFor(page.Window.width)
                        text: page.st ? page.st.body : ""
                        onTextChanged: if (page.st && text !== page.st.body) page.st.body = text
                    }
                }

                // A prefilled body too long to edit: only its start is in
                // the editor, the rest goes with the mail as it is.
                Rectangle {
                    objectName: "compose-held-back"
                    visible: page.st !== null && page.st.heldBackNotice !== ""
                    Layout.fillWidth: true
                    Layout.topMargin: 4
                    implicitHeight: heldBackText.implicitHeight + 16
                    color: page.tokens.surfaceMuted
                    radius: page.tokens.radiusSm
                    ZuviText {
                        id: heldBackText
                        anchors.fill: parent
                        anchors.margins: 8
                        anchors.leftMargin: 14
                        text: page.st ? page.st.heldBackNotice : ""
                        textStyle: "bodySmall"
                        wrapMode: Text.Wrap
                    }
                }

                // What a reply will quote.
                Rectangle {
                    objectName: "compose-quote-block"
                    visible: page.st !== null && page.st.isReply
                    Layout.fillWidth: true
                    Layout.preferredHeight: Math.min(160, quoteColumn.implicitHeight + 16)
                    color: page.tokens.surfaceMuted
                    radius: page.tokens.radiusSm
                    clip: true
                    Rectangle { width: 3; height: parent.height; color: page.tokens.border }
                    Flickable {
                        anchors.fill: parent
                        anchors.leftMargin: 14
                        anchors.topMargin: 8
                        contentHeight: quoteColumn.implicitHeight
                        ColumnLayout {
                            id: quoteColumn
                            width: parent.width - 8
                            spacing: 2
                            Repeater {
                                model: page.st ? page.st.quoteLines : []
                                RowLayout {
                                    id: rowLayoutDelegate
                                    required property var modelData
                                    Layout.fillWidth: true
                                    spacing: 0
                                    ZuviText { text: rowLayoutDelegate.modelData.label + "："; textStyle: "bodySmall"; weight: 700 }
                                    ZuviText {
                                        Layout.fillWidth: true
                                        text: rowLayoutDelegate.modelData.value
                                        textStyle: "bodySmall"
                                        elide: Text.ElideRight
                                        maximumLineCount: 1
                                    }
                                }
                            }
                            ZuviText {
                                Layout.fillWidth: true
                                text: page.st ? page.st.quotePreview : ""
                                textStyle: "bodySmall"
                                wrapMode: Text.Wrap
                            }
                        }
                    }
                }

                // Attachments.
                Flow {
                    objectName: "compose-attachments"
                    visible: page.st !== null && page.st.attachments.length > 0
                    Layout.fillWidth: true
                    Layout.topMargin: 6
                    spacing: 6
                    Repeater {
                        model: page.st ? page.st.attachments : []
                        Rectangle {
                            id: rectangleDelegate
                            required property var modelData
                            required property int index
                            implicitWidth: chipRow.implicitWidth + 16
                            implicitHeight: 32
                            radius: 16
                            color: page.tokens.surfaceMuted
                            RowLayout {
                                id: chipRow
                                anchors.centerIn: parent
                                MailIcon { name: "attach_file"; size: 16 }
                                ZuviText { text: rectangleDelegate.modelData.name; textStyle: "bodySmall"; color: page.tokens.textPrimary }
                                MailButton {
                                    visible: page.st !== null && !page.st.sending
                                    iconName: "close"
                                    implicitWidth: 24
                                    implicitHeight: 24
                                    onClicked: page.st.removeAttachment(rectangleDelegate.index)
                                }
                            }
                        }
                    }
                }

                // Footer.
                RowLayout {
                    Layout.fillWidth: true
                    Layout.rightMargin: ZuviAdaptive.floatingButtonRoom
                    implicitHeight: page.desktop ? 42 : 52
                    ZuviText {
                        objectName: "compose-attachment-count"
                        text: page.st ? (page.st.loadingAttachments ? page.st.attachmentCountLabel + " · 正在取回草稿附件…"
                                                                     : page.st.attachmentCountLabel) : ""
                        textStyle: "bodySmall"
                    }
                    Item { Layout.fillWidth: true }
                    ZuviText {
                        visible: page.st !== null && page.st.assistantReview
                        text: "Pirra 草稿 · 请核对"
                        textStyle: "bodySmall"
                        color: page.tokens.brandText
                    }
                }
            }
        }
    }
}
