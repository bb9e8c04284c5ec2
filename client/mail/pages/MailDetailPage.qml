import QtQuick
import QtQuick.Controls as C
import QtQuick.Layouts
import Velmira.Theme
import Velmira.ShellCore
import Velmira.AssistantScopes
import Velmira.Mail

// One mail: the header with the sender and recipients, the attachments, the
// body as sandboxed HTML or plain text, and the actions below.
FocusScope {
    id: page

    property var controller: null
    readonly property var st: controller ? controller.state : null
    readonly property var tokens: ZuviTheme.tokens

    objectName: "mail-detail-page"
    focus: true

    Component.onCompleted: if (controller) {
        controller.dialogComponent = dialogComponent
        controller.pageItem = page
    }

    Component {
        id: dialogComponent
        MailDialog { model: page.controller ? page.controller.dialog : ({}) }
    }

    Rectangle {
        anchors.fill: parent
        color: page.tokens.canvas
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // Top bar.
        Rectangle {
            objectName: "mail-detail-top-bar"
            Layout.fillWidth: true
            implicitHeight: 58
            color: page.tokens.canvas
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: page.tokens.border
                opacity: page.st && page.st.collapsed ? 1 : 0
                Behavior on opacity { NumberAnimation { duration: 180 } }
            }
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: page.tokens.spaceSm
                anchors.rightMargin: page.tokens.spaceSm
                MailButton {
                    objectName: "mail-detail-back"
                    iconName: "arrow_back"
                    Accessible.name: "返回邮箱"
                    C.ToolTip.text: "返回邮箱"
                    implicitWidth: 44
                    onClicked: ZuviNavigation.pop(page)
                }
                Item {
                    objectName: page.st && page.st.collapsed ? "mail-detail-collapsed-title" : "mail-detail-collapsed-title-hidden"
                    Layout.fillWidth: true
                    implicitHeight: 24
                    ZuviText {
                        objectName: "mail-detail-collapsed-subject-text"
                        anchors.fill: parent
                        visible: page.st !== null && page.st.collapsed
                        text: page.st ? page.st.displaySubject : ""
                        textStyle: "titleSmall"
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        opacity: visible ? 1 : 0
                        Behavior on opacity { NumberAnimation { duration: 150 } }
                    }
                }
                MailButton {
                    objectName: "mail-detail-previous"
                    text: "上一封"
                    enabled: page.st !== null && page.st.hasPrevious
                    onClicked: page.st.previous()
                }
                MailButton {
                    objectName: "mail-detail-next"
                    text: "下一封"
                    enabled: page.st !== null && page.st.hasNext
                    onClicked: page.st.next()
                }
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            // Loading skeleton, or the error panel with a retry.
            ColumnLayout {
                objectName: "mail-detail-loading"
                visible: page.st !== null && !page.st.loaded && (page.st.errorText === "" || page.st.loading)
                anchors.fill: parent
                anchors.margins: page.tokens.spaceLg
                spacing: page.tokens.spaceMd
                ZuviText {
                    Layout.fillWidth: true
                    text: page.st ? page.st.title : ""
                    textStyle: "titleLarge"
                    maximumLineCount: 3
                    wrapMode: Text.Wrap
                }
                RowLayout {
                    spacing: page.tokens.spaceSm
                    Rectangle { implicitWidth: 18.7; implicitHeight: 18.7; radius: 9.35; color: page.tokens.surfaceMuted }
                    ZuviText { text: page.st ? page.st.sender : "" }
                    Rectangle { implicitWidth: 128; implicitHeight: 10; radius: 5; color: page.tokens.surfaceMuted }
                }
                Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: page.tokens.border }
                Repeater {
                    model: [0.94, 0.82, 0.94, 0.82, 0.58]
                    Rectangle {
                        required property real modelData
                        Layout.preferredWidth: parent.width * modelData
                        implicitHeight: 13
                        radius: 6
                        color: page.tokens.surfaceMuted
                    }
                }
                Item { Layout.fillHeight: true }
            }
            ZuviEmptyState {
                objectName: "mail-detail-error"
                visible: page.st !== null && !page.st.loaded && page.st.errorText !== "" && !page.st.loading
                anchors.centerIn: parent
                width: Math.min(parent.width - 32, 420)
                title: "邮件暂时无法读取"
                subtitle: page.st ? page.st.errorText : ""
                action: MailButton { text: "重试"; outlined: true; onClicked: page.st.retry() }
            }

            // The mail.
            ColumnLayout {
                visible: page.st !== null && page.st.loaded
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(parent.width, 1180)
                height: parent.height
                spacing: 0

                Item {
                    Layout.fillWidth: true
                    implicitHeight: page.st && page.st.collapsed ? 0 : header.implicitHeight
                    clip: true
                    objectName: page.st && page.st.collapsed ? "mail-detail-header-collapsed" : ""
                    Behavior on implicitHeight { NumberAnimation { duration: 180; easing.type: Easing.OutCubic } }
                    ColumnLayout {
                        id: header
                        objectName: "mail-detail-expanded-header"
                        width: parent.width
                        spacing: page.tokens.spaceSm
                        RowLayout {
                            Layout.fillWidth: true
                            Layout.topMargin: page.tokens.spaceMd
                            Layout.leftMargin: page.tokens.spaceLg
                            Layout.rightMargin: page.tokens.spaceLg
                            ZuviText {
                                objectName: "mail-detail-expanded-subject"
                                Layout.fillWidth: true
                                text: page.st ? page.st.displaySubject : ""
                                textStyle: "titleLarge"
                                color: page.tokens.textPrimary
                                wrapMode: Text.Wrap
                            }
                            Rectangle {
                                objectName: "mail-detail-external-tag"
                                visible: page.st !== null && page.st.externalSender
                                implicitWidth: externalText.implicitWidth + 12
                                implicitHeight: 22
                                radius: 6
                                color: Qt.alpha(page.tokens.success, 0.15)
                                ZuviText { id: externalText; anchors.centerIn: parent; text: "外部"; textStyle: "labelSmall"; color: page.tokens.successText }
                            }
                        }
                        RowLayout {
                            Layout.fillWidth: true
                            Layout.leftMargin: page.tokens.spaceLg
                            Layout.rightMargin: page.tokens.spaceLg
                            Layout.bottomMargin: page.tokens.spaceMd
                            spacing: page.tokens.spaceSm
                            MailSenderAvatar {
                                Layout.alignment: Qt.AlignTop
                                portraits: page.controller ? page.controller.portraits : null
                                sender: page.st ? page.st.sender : ""
                                size: 18.7
                            }
                            ColumnLayout {
                                Layout.fillWidth: true
                                spacing: 2
                                ZuviText {
                                    Layout.fillWidth: true
                                    text: page.st ? page.st.senderName : ""
                                    weight: 700
                                    color: page.tokens.textPrimary
                                    elide: Text.ElideRight
                                    maximumLineCount: 1
                                }
                                C.AbstractButton {
                                    id: disclosure
                                    objectName: "mail-detail-recipients"
                                    property bool expanded: false
                                    Accessible.name: "发给 " + (page.st ? page.st.to : "")
                                    Layout.fillWidth: true
                                    implicitHeight: disclosureRow.implicitHeight
                                    onClicked: expanded = !expanded
                                    Keys.onReturnPressed: clicked()
                                    Keys.onEnterPressed: clicked()
                                    background: Item {
                                        ZuviFocusRing { shown: disclosure.visualFocus; outset: 2 }
                                    }
                                    contentItem: RowLayout {
                                        id: disclosureRow
                                        ZuviText {
                                            Layout.fillWidth: true
                                            text: "发给 " + (page.st ? page.st.to : "")
                                            textStyle: "bodySmall"
                                            elide: Text.ElideRight
                                            maximumLineCount: 1
                                        }
                                        MailIcon { name: disclosure.expanded ? "expand_less" : "expand_more"; size: 16 }
                                    }
                                }
                                // The expanded lines scroll within a third of
                                // the page, so a long recipient list never
                                // pushes the body out of reach.
                                Flickable {
                                    id: recipientLines
                                    objectName: "mail-detail-recipient-lines"
                                    visible: disclosure.expanded
                                    Layout.fillWidth: true
                                    implicitHeight: visible ? Math.min(linesColumn.implicitHeight, Math.max(96, page.height / 3)) : 0
                                    contentWidth: width
                                    contentHeight: linesColumn.implicitHeight
                                    boundsBehavior: Flickable.StopAtBounds
                                    clip: true
                                    C.ScrollBar.vertical: C.ScrollBar {}
                                    Column {
                                        id: linesColumn
                                        width: recipientLines.width
                                        spacing: 2
                                        Repeater {
                                            model: !disclosure.expanded || !page.st ? [] : [["发件人", page.st.sender], ["收件人", page.st.to],
                                                    ["抄送", page.st.cc], ["时间", page.st.formattedTime]].filter(l => l[0] !== "抄送" || l[1].trim() !== "")
                                            ZuviText {
                                                required property var modelData
                                                objectName: "mail-detail-line-" + modelData[0]
                                                width: linesColumn.width
                                                text: modelData[0] + "：" + modelData[1]
                                                textStyle: "bodySmall"
                                                wrapMode: Text.Wrap
                                            }
                                        }
                                    }
                                    TapHandler { onTapped: disclosure.expanded = false }
                                }
                            }
                            ZuviText {
                                Layout.alignment: Qt.AlignTop
                                text: page.st ? page.st.weekday : ""
                                textStyle: "bodySmall"
                            }
                        }
                    }
                }

                ListView {
                    objectName: "mail-detail-attachments"
                    visible: count > 0
                    Layout.fillWidth: true
                    Layout.leftMargin: page.tokens.spaceLg
                    implicitHeight: 52
                    orientation: ListView.Horizontal
                    spacing: page.tokens.spaceSm
                    model: page.st ? page.st.attachments : []
                    delegate: C.AbstractButton {
                        id: chip
                        required property var modelData
                        required property int index
                        enabled: !modelData.downloading
                        width: Math.min(220, chipRow.implicitWidth + 24)
                        height: 40
                        anchors.verticalCenter: parent ? parent.verticalCenter : undefined
                        Accessible.name: modelData.name
                        onClicked: page.st.openAttachment(index)
                        background: Rectangle { radius: page.tokens.radiusSm; color: page.tokens.surface; border.width: 1; border.color: page.tokens.border }
                        contentItem: RowLayout {
                            id: chipRow
                            spacing: 6
                            MailIcon {
                                Layout.leftMargin: 4
                                name: chip.modelData.icon === "pdf" ? "picture_as_pdf" : chip.modelData.icon === "image" ? "image" : "insert_drive_file"
                                color: page.tokens.brandText
                            }
                            ZuviText { Layout.fillWidth: true; text: chip.modelData.name; elide: Text.ElideMiddle; maximumLineCount: 1; color: page.tokens.textPrimary }
                            ZuviProgressRing { visible: chip.modelData.downloading; implicitWidth: 16; implicitHeight: 16 }
                            MailIcon { visible: !chip.modelData.downloading; name: "download"; size: 18 }
                        }
                    }
                }

                Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: page.tokens.border }

                Loader {
                    id: htmlLoader
                    objectName: "mail-detail-html"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    active: page.st !== null && page.st.html !== ""
                    visible: active && status === Loader.Ready
                    Component.onCompleted: setSource("qrc:/qt-project.org/imports/Velmira/MailWeb/widgets/NativeHtmlMailView.qml", {})
                    onLoaded: {
                        item.html = Qt.binding(() => page.st ? page.st.html : "")
                        item.baseUrl = page.controller.baseUrl
                        item.collapsedChanged.connect(c => page.st.setContentCollapsed(c))
                        item.start()
                    }
                }
                // A mail too long for the view shows its start; the whole
                // text goes to the clipboard from here.
                RowLayout {
                    objectName: "mail-detail-html-cut"
                    visible: htmlLoader.visible && page.st !== null && page.st.htmlCut
                    Layout.fillWidth: true
                    Layout.leftMargin: page.tokens.spaceLg
                    Layout.rightMargin: page.tokens.spaceLg
                    Layout.topMargin: page.tokens.spaceSm
                    Layout.bottomMargin: page.tokens.spaceSm
                    spacing: page.tokens.spaceMd
                    ZuviText {
                        Layout.fillWidth: true
                        text: "正文过长，这里只显示开头部分。"
                        wrapMode: Text.Wrap
                        color: page.tokens.textSecondary
                    }
                    MailButton {
                        objectName: "mail-detail-html-copy-whole-text"
                        text: "复制全文"
                        outlined: true
                        onClicked: page.st.copyWholeText()
                    }
                }
                Flickable {
                    id: plainScroll
                    objectName: "mail-detail-plain-scroll"
                    visible: !htmlLoader.visible
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    contentHeight: plainText.implicitHeight + page.tokens.spaceLg + ZuviAdaptive.floatingButtonRoom
                        + (bodyCutNotice.visible ? bodyCutNotice.implicitHeight + page.tokens.spaceMd : 0)
                    boundsBehavior: Flickable.DragOverBounds
                    clip: true
                    // A very long body is drawn by a renderer of its own: the
                    // buffers for its text go with the page, where the
                    // window's renderer would keep them for later frames.
                    layer.enabled: page.st !== null && page.st.bodyCut
                    C.ScrollBar.vertical: C.ScrollBar {}
                    onContentYChanged: if (page.st) page.st.onPlainScroll(contentY)
                    TextEdit {
                        id: plainText
                        x: page.tokens.spaceLg
                        y: page.tokens.spaceLg
                        width: plainScroll.width - 2 * page.tokens.spaceLg
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.Wrap
                        textFormat: TextEdit.PlainText
                        font.family: ZuviFonts.textFamily
                        font.pixelSize: 15
                        color: page.tokens.textPrimary
                        objectName: "mail-detail-plain-body"
                        // A read-only text a screen reader reads line by line
                        // through its text, not as one name.
                        Accessible.role: Accessible.EditableText
                        Accessible.name: "正文"
                        Accessible.readOnly: true
                        Accessible.multiLine: true
                        text: page.st ? (page.st.plainText !== "" ? page.st.plainText : "这封邮件没有可解析的正文内容。") : ""
                    }
                    // A body too long to lay out shows its start; the whole
                    // text goes to the clipboard from here.
                    RowLayout {
                        id: bodyCutNotice
                        objectName: "mail-detail-body-cut"
                        visible: page.st !== null && page.st.bodyCut
                        x: page.tokens.spaceLg
                        y: plainText.y + plainText.implicitHeight + page.tokens.spaceMd
                        width: plainText.width
                        spacing: page.tokens.spaceMd
                        ZuviText {
                            Layout.fillWidth: true
                            text: "正文过长，这里只显示开头部分。"
                            wrapMode: Text.Wrap
                            color: page.tokens.textSecondary
                        }
                        MailButton {
                            objectName: "mail-detail-copy-whole-text"
                            text: "复制全文"
                            outlined: true
                            onClicked: page.st.copyWholeText()
                        }
                    }
                }
            }
        }

        // Action bar.
        Rectangle {
            objectName: "mail-detail-bottom-bar"
            Layout.fillWidth: true
            implicitHeight: 74
            color: page.tokens.surface
            Rectangle { width: parent.width; height: 1; color: page.tokens.border }
            RowLayout {
                anchors.fill: parent
                spacing: 0
                Repeater {
                    model: [
                        {key: "delete", label: page.st && page.st.restoreMode ? "恢复" : "删除",
                         icon: page.st && page.st.restoreMode ? "restore_from_trash" : "delete"},
                        {key: "forward", label: "转发", icon: "forward"},
                        {key: "reply", label: "回复", icon: "reply"},
                        {key: "ask", label: "询问Pirra", icon: "auto_awesome"}]
                    C.AbstractButton {
                        id: action
                        required property var modelData
                        objectName: "mail-detail-action-" + modelData.key
                        Layout.fillWidth: true
                        Layout.preferredWidth: 1
                        Layout.fillHeight: true
                        enabled: page.st !== null && page.st.loaded && !page.st.busy
                        Accessible.name: modelData.label
                        C.ToolTip.visible: hovered
                        C.ToolTip.text: modelData.label
                        hoverEnabled: true
                        // Enter presses as Space does.
                        Keys.onReturnPressed: clicked()
                        Keys.onEnterPressed: clicked()
                        background: Item {
                            ZuviFocusRing { shown: action.visualFocus; outset: -4 }
                        }
                        onClicked: {
                            if (modelData.key === "delete") page.st.requestDeleteOrRestore()
                            else if (modelData.key === "forward") page.st.forward()
                            else if (modelData.key === "reply") page.st.reply()
                            else page.st.askAssistant()
                        }
                        contentItem: ColumnLayout {
                            spacing: 2
                            Item { Layout.fillHeight: true }
                            Item {
                                Layout.alignment: Qt.AlignHCenter
                                implicitWidth: 24
                                implicitHeight: 24
                                MailIcon {
                                    anchors.centerIn: parent
                                    visible: !(action.modelData.key === "delete" && page.st && page.st.busy)
                                    name: action.modelData.icon
                                    size: 24
                                    color: action.enabled ? page.tokens.textPrimary : page.tokens.textMuted
                                }
                                ZuviProgressRing {
                                    anchors.fill: parent
                                    visible: action.modelData.key === "delete" && page.st !== null && page.st.busy
                                }
                            }
                            ZuviText {
                                Layout.alignment: Qt.AlignHCenter
                                text: action.modelData.label
                                textStyle: "bodySmall"
                                color: action.enabled ? page.tokens.textPrimary : page.tokens.textMuted
                            }
                            Item { Layout.fillHeight: true }
                        }
                    }
                }
            }
        }
    }
}
