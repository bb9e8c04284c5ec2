import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmira.Theme

// The detail of one radar item, the content of the shared adaptive modal:
// the item as it was when opened (`detail`, the radar view's detail state),
// its next steps, images, attachments and related mail, and the actions on
// it. Every text from the mail or the gateway is shown as plain text.
ZuviModalFrame {
    id: frame

    // The radar view's detail state: item, attachments, images,
    // imagesLoading, failure, changing.
    required property var detailState
    // The radar view model and the view (for its callbacks).
    required property var radarModel
    required property var radarView

    readonly property var item: detailState.item
    readonly property var tokens: ZuviTheme.tokens

    objectName: "mail-radar-detail-frame"
    title: (item.title || "").trim() !== "" ? item.title : "无主题邮件"
    iconRole: "mail"
    implicitWidth: 760

    // A button whose label is plain text: names and labels from outside
    // never go through the rich-text engine.
    component PlainButton: T.Button {
        id: plain
        property bool filled: false
        implicitWidth: Math.max(64, label.implicitWidth + leftPadding + rightPadding)
        implicitHeight: Math.max(frame.tokens.controlMinHeight, label.implicitHeight + topPadding + bottomPadding)
        leftPadding: frame.tokens.spaceMd
        rightPadding: frame.tokens.spaceMd
        hoverEnabled: true
        focusPolicy: Qt.StrongFocus
        opacity: enabled ? 1 : 0.5
        Accessible.role: Accessible.Button
        Accessible.name: text
        background: Rectangle {
            radius: frame.tokens.radiusMd
            color: plain.filled ? frame.tokens.brand : "transparent"
            border.width: plain.filled ? 0 : 1
            border.color: frame.tokens.border
            Rectangle {
                anchors.fill: parent
                radius: parent.radius
                color: plain.filled ? "white" : frame.tokens.brand
                opacity: plain.pressed ? 0.14 : (plain.hovered || plain.visualFocus) ? 0.08 : 0
            }
        }
        contentItem: ZuviText {
            id: label
            text: plain.text
            textFormat: Text.PlainText
            textStyle: "labelLarge"
            color: plain.filled ? "white" : frame.tokens.brandText
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideMiddle
            maximumLineCount: 1
        }
    }

    // Detail blocks: a small heading over selectable text.
    component DetailBlocks: Repeater {
        delegate: ColumnLayout {
            id: columnLayoutDelegate
            required property var modelData
            Layout.fillWidth: true
            ZuviText { text: columnLayoutDelegate.modelData.heading; textFormat: Text.PlainText; textStyle: "labelLarge" }
            TextEdit {
                text: columnLayoutDelegate.modelData.text
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                color: frame.tokens.textPrimary
                Layout.fillWidth: true
            }
        }
    }

    body: Flickable {
        objectName: "mail-radar-detail-body"
        implicitWidth: 760 - 2 * frame.bodyInset
        implicitHeight: detailColumn.implicitHeight
        contentHeight: detailColumn.implicitHeight
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: detailColumn
            width: parent.width
            spacing: frame.tokens.spaceMd

            ZuviText {
                objectName: "mail-radar-detail-sender"
                text: frame.item.sender || ""
                textFormat: Text.PlainText
                color: frame.tokens.textSecondary
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            ZuviText {
                objectName: "mail-radar-recalled-heading"
                visible: !!frame.item.recall
                text: "发件人已撤回"
                textStyle: "titleLarge"
            }
            DetailBlocks { model: frame.item.blocks || [] }
            Flow {
                Layout.fillWidth: true
                spacing: frame.tokens.spaceSm
                Repeater {
                    model: frame.item.links || []
                    PlainButton {
                        required property var modelData
                        objectName: "mail-radar-link"
                        width: Math.min(implicitWidth, detailColumn.width)
                        text: modelData.label
                        onClicked: frame.radarView.requestLinkForKey(frame.item.key, modelData.sourceIndex)
                    }
                }
            }
            // Inline images, from the image provider.
            ZuviProgressRing {
                objectName: "mail-radar-images-loading"
                visible: frame.detailState.imagesLoading
                implicitWidth: 24
                implicitHeight: 24
            }
            Repeater {
                model: frame.detailState.images
                ColumnLayout {
                    id: imageBlock
                    required property var modelData
                    required property int index
                    Layout.fillWidth: true
                    visible: picture.status !== Image.Error
                    ZuviText {
                        visible: imageBlock.modelData.label.trim() !== ""
                        text: imageBlock.modelData.label
                        textFormat: Text.PlainText
                        textStyle: "labelMedium"
                        color: frame.tokens.textSecondary
                        Layout.fillWidth: true
                        elide: Text.ElideMiddle
                    }
                    Rectangle {
                        Layout.fillWidth: true
                        implicitHeight: picture.status === Image.Ready ? picture.paintedHeight + 2 * frame.tokens.spaceSm : 0
                        radius: frame.tokens.radiusMd
                        color: "white"
                        clip: true
                        Image {
                            id: picture
                            objectName: "mail-radar-inline-image"
                            anchors.centerIn: parent
                            width: parent.width - 2 * frame.tokens.spaceSm
                            height: Math.min(440, implicitHeight > 0 ? width * implicitHeight / Math.max(1, implicitWidth) : 0)
                            fillMode: Image.PreserveAspectFit
                            asynchronous: true
                            cache: false
                            sourceSize: Qt.size(1600, 1600)
                            source: imageBlock.modelData.source
                        }
                    }
                    PlainButton {
                        objectName: "mail-radar-save-image-" + imageBlock.index
                        Layout.alignment: Qt.AlignRight
                        text: "保存图片"
                        enabled: frame.radarModel.savingKeys.indexOf(frame.item.key + ":" + imageBlock.modelData.fileName) < 0
                        onClicked: frame.radarModel.saveInlineImage(this, frame.item.key, imageBlock.index)
                    }
                }
            }
            DetailBlocks { model: frame.item.notes || [] }
            ZuviText { visible: frame.detailState.attachments.length > 0; text: "保存附件"; textStyle: "labelLarge" }
            Flow {
                Layout.fillWidth: true
                spacing: frame.tokens.spaceSm
                Repeater {
                    model: frame.detailState.attachments
                    PlainButton {
                        required property var modelData
                        objectName: "mail-radar-attachment-" + modelData.fetchId
                        width: Math.min(implicitWidth, detailColumn.width)
                        text: modelData.label
                        enabled: frame.radarModel.savingKeys.indexOf(frame.item.key + ":" + modelData.fetchId) < 0
                        onClicked: frame.radarModel.saveAttachment(this, frame.item.key, modelData.fetchId, modelData.fileName)
                    }
                }
            }
            DetailBlocks { model: frame.item.related || [] }
        }
    }

    footer: ColumnLayout {
        spacing: frame.tokens.spaceSm
        // Why a change did not happen; the detail stays open meanwhile.
        ZuviText {
            objectName: "mail-radar-detail-failure"
            visible: text !== ""
            text: frame.detailState.failure
            textFormat: Text.PlainText
            color: frame.tokens.dangerText
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Flow {
            Layout.fillWidth: true
            spacing: frame.tokens.spaceSm
            layoutDirection: Qt.RightToLeft
            PlainButton {
                objectName: "mail-radar-complete"
                visible: !frame.item.pending
                filled: true
                enabled: !frame.detailState.changing
                text: frame.item.completed ? "移回待处理" : "标记完成"
                onClicked: frame.detailState.change(function() { frame.radarModel.toggleCompleted(frame.item.key) })
            }
            PlainButton {
                visible: !frame.item.recall
                objectName: "mail-radar-reply-" + (frame.item.key || "")
                text: "回复邮件"
                onClicked: frame.radarView.replyToItem(frame.item.key)
            }
            PlainButton {
                objectName: "mail-radar-open-mail"
                text: "查看原始邮件"
                onClicked: frame.radarView.openMailOfItem(frame.item.key)
            }
            PlainButton {
                objectName: "mail-radar-correct-category"
                visible: !frame.item.pending
                enabled: !frame.detailState.changing
                text: "纠正分类"
                onClicked: categoryDialog.open()
            }
        }
    }

    // Picking a category changes it; closing the dialog changes nothing.
    Dialog {
        id: categoryDialog
        objectName: "mail-radar-category-dialog"
        parent: T.Overlay.overlay
        anchors.centerIn: parent
        z: 10
        modal: true
        title: "纠正分类"
        width: 260
        ColumnLayout {
            width: parent.width
            spacing: frame.tokens.spaceXs
            Repeater {
                model: ["直接来信", "截止事项", "待办事项", "活动安排", "校园通知", "系统邮件", "稍后阅读"]
                PlainButton {
                    required property string modelData
                    required property int index
                    objectName: "mail-radar-category-" + index
                    Layout.fillWidth: true
                    text: modelData
                    onClicked: {
                        categoryDialog.close()
                        frame.detailState.change(function() { frame.radarModel.correctCategory(frame.item.key, index) })
                    }
                }
            }
            PlainButton {
                objectName: "mail-radar-category-cancel"
                Layout.alignment: Qt.AlignRight
                text: "取消"
                onClicked: categoryDialog.reject()
            }
        }
    }
}
