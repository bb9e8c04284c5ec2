import QtQuick
import QtQuick.Controls as C
import QtQuick.Layouts
import Velmira.Theme
import Velmira.ShellCore
import Velmira.AppServices
import Velmira.AssistantScopes
import Velmira.Web
import Velmira.CoursePages

// One course-site activity in native form: an assignment with its
// submission controls, a forum with its latest discussions, a Mediasite
// item, or a generic item (the site's own page when it has an address).
Rectangle {
    id: page

    property string title
    // TimelineDetailPageInputs from the opener.
    property var pageInputs
    readonly property alias pageState: detail
    readonly property var tokens: ZuviTheme.tokens

    objectName: "TimelineDetailPage"
    color: tokens.canvas

    TimelineDetailPageState {
        id: detail
        inputs: page.pageInputs
        pageItem: page
        contextCoordinator: AssistantContextScope.coordinator
    }

    component Card: Rectangle {
        default property alias content: column.data
        Layout.fillWidth: true
        implicitHeight: column.implicitHeight + 2 * page.tokens.spaceLg
        radius: page.tokens.radiusMd
        color: page.tokens.surface
        border.color: page.tokens.border
        ColumnLayout {
            id: column
            x: page.tokens.spaceLg
            y: page.tokens.spaceLg
            width: parent.width - 2 * page.tokens.spaceLg
            spacing: page.tokens.spaceSm
        }
    }
    component CardTitle: ZuviText {
        Layout.fillWidth: true
        textStyle: "titleMedium"
        weight: 700
    }
    component KvRows: ColumnLayout {
        property var rows: []
        Layout.fillWidth: true
        spacing: page.tokens.spaceXs
        Repeater {
            model: parent.rows
            Text {
                required property var modelData
                objectName: "kv_" + modelData.label
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                textFormat: Text.StyledText
                font.family: ZuviFonts.textFamily
                font.pixelSize: 14
                color: page.tokens.textPrimary
                // Values are outside text: escaped before they meet the markup.
                text: "<b>" + page.escapeMarkup(modelData.label) + "：</b>" + page.escapeMarkup(modelData.value)
            }
        }
    }
    component Notices: ColumnLayout {
        property var lines: []
        property color tone: page.tokens.textSecondary
        Layout.fillWidth: true
        spacing: page.tokens.spaceXs
        Repeater {
            model: parent.lines
            ZuviText {
                required property string modelData
                Layout.fillWidth: true
                text: "• " + modelData
                color: parent.tone
            }
        }
    }

    function escapeMarkup(text) {
        return String(text).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 56
            color: page.tokens.surface
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: page.tokens.spaceSm
                anchors.rightMargin: page.tokens.spaceSm
                ZuviIconButton {
                    objectName: "detailBack"
                    iconRole: "back"
                    tooltip: "返回"
                    onClicked: ZuviNavigation.pop(page)
                }
                ZuviText {
                    objectName: "pageTitle"
                    Layout.fillWidth: true
                    text: detail.title
                    textStyle: "titleMedium"
                    maximumLineCount: 1
                    wrapMode: Text.NoWrap
                }
                ZuviIconButton {
                    objectName: "refresh"
                    iconRole: "refresh"
                    enabled: !detail.loading
                    onClicked: detail.load()
                }
            }
        }
        ZuviDivider { Layout.fillWidth: true }

        Item {
            id: body
            Layout.fillWidth: true
            Layout.fillHeight: true

            C.BusyIndicator {
                objectName: "loadingIndicator"
                anchors.centerIn: parent
                visible: detail.loading
                running: visible
            }

            ColumnLayout {
                objectName: "errorView"
                anchors.centerIn: parent
                width: Math.min(parent.width - 2 * page.tokens.spaceLg, 480)
                visible: !detail.loading && detail.errorMessage !== ""
                spacing: page.tokens.spaceMd
                ZuviText {
                    objectName: "errorText"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: detail.errorMessage
                    color: page.tokens.dangerText
                }
                AppActionButton {
                    objectName: "retry"
                    Layout.alignment: Qt.AlignHCenter
                    filled: true
                    text: "重试"
                    onClicked: detail.load()
                }
            }

            Loader {
                objectName: "mirror"
                anchors.fill: parent
                active: !detail.loading && detail.errorMessage === "" && detail.mirrorMode
                sourceComponent: MirrorWebViewPanel {
                    sessionController: detail.sessionController
                    url: detail.mirrorUrl
                }
            }

            Flickable {
                id: scroller
                objectName: "content"
                anchors.fill: parent
                visible: !detail.loading && detail.errorMessage === "" && !detail.mirrorMode && detail.kind !== ""
                contentWidth: width
                contentHeight: contentColumn.implicitHeight + page.tokens.spaceLg + ZuviAdaptive.floatingButtonRoom
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                C.ScrollBar.vertical: C.ScrollBar {}

                ColumnLayout {
                    id: contentColumn
                    width: Math.min(scroller.width - 2 * page.tokens.spaceLg, 1080)
                    x: (scroller.width - width) / 2
                    y: page.tokens.spaceLg
                    spacing: page.tokens.spaceMd

                    Loader {
                        Layout.fillWidth: true
                        sourceComponent: detail.kind === "assignment" ? assignmentCards
                                       : detail.kind === "forum" ? forumCard
                                       : detail.kind === "mediasite" ? mediaSiteCard
                                       : detail.kind === "generic" ? genericCard : null
                    }
                }
            }
        }
    }

    Component {
        id: genericCard
        Card {
            objectName: "genericCard"
            CardTitle { text: "暂不支持原生详情" }
            ZuviText { Layout.fillWidth: true; text: "该事件当前没有可用的原生详情数据。" }
            Notices { lines: detail.card.notices || []; tone: page.tokens.textPrimary }
        }
    }

    Component {
        id: mediaSiteCard
        Card {
            objectName: "mediaSiteCard"
            CardTitle { text: "Mediasite" }
            KvRows { rows: detail.card.rows || [] }
            AppActionButton {
                objectName: "copyMediaSite"
                visible: detail.card.copyable === true
                text: "复制 Mediasite 链接"
                onClicked: detail.copyMediaSiteLink()
            }
            Notices { lines: detail.card.notices || [] }
        }
    }

    Component {
        id: forumCard
        Card {
            objectName: "forumCard"
            CardTitle { text: "Forum" }
            KvRows { rows: detail.card.rows || [] }
            ZuviText {
                Layout.fillWidth: true
                visible: (detail.card.discussions || []).length > 0
                text: "最新讨论"
                weight: 700
            }
            ZuviText {
                objectName: "noDiscussions"
                Layout.fillWidth: true
                visible: (detail.card.discussions || []).length === 0
                text: "暂无可见讨论帖子。"
            }
            Repeater {
                model: detail.card.discussions || []
                Rectangle {
                    id: tile
                    required property var modelData
                    required property int index
                    objectName: "discussion_" + index
                    Layout.fillWidth: true
                    implicitHeight: tileColumn.implicitHeight + 2 * page.tokens.spaceMd
                    radius: page.tokens.radiusSm
                    color: tileArea.containsMouse ? Qt.darker(page.tokens.surfaceMuted, 1.03) : page.tokens.surfaceMuted
                    ColumnLayout {
                        id: tileColumn
                        x: page.tokens.spaceMd
                        y: page.tokens.spaceMd
                        width: parent.width - 2 * page.tokens.spaceMd
                        spacing: 2
                        ZuviText { Layout.fillWidth: true; text: tile.modelData.subject; weight: 700 }
                        ZuviText {
                            Layout.fillWidth: true
                            text: tile.modelData.meta
                            textStyle: "bodySmall"
                            color: page.tokens.textSecondary
                        }
                        ZuviText {
                            Layout.fillWidth: true
                            visible: tile.modelData.excerpt !== ""
                            text: tile.modelData.excerpt
                            textStyle: "bodySmall"
                            maximumLineCount: 2
                        }
                        RowLayout {
                            Layout.fillWidth: true
                            ZuviText {
                                objectName: "tags"
                                Layout.fillWidth: true
                                text: tile.modelData.tags
                                textStyle: "bodySmall"
                                color: page.tokens.brandText
                            }
                            ZuviIcon { role: "next"; size: 18; color: page.tokens.brandText }
                        }
                    }
                    MouseArea {
                        id: tileArea
                        anchors.fill: parent
                        hoverEnabled: true
                        cursorShape: Qt.PointingHandCursor
                        onClicked: detail.openDiscussion(tile.index)
                    }
                }
            }
            Notices { lines: detail.card.notices || [] }
        }
    }

    Component {
        id: assignmentCards
        ColumnLayout {
            spacing: page.tokens.spaceMd
            Card {
                objectName: "assignmentCard"
                CardTitle { text: "Assignment" }
                KvRows { rows: detail.card.rows || [] }
                Rectangle {
                    objectName: "instructions"
                    Layout.fillWidth: true
                    visible: detail.card.hasInstructions === true
                    implicitHeight: instructions.implicitHeight + 2 * page.tokens.spaceMd
                    radius: page.tokens.radiusSm
                    color: "transparent"
                    border.color: page.tokens.border
                    ColumnLayout {
                        id: instructions
                        x: page.tokens.spaceMd
                        y: page.tokens.spaceMd
                        width: parent.width - 2 * page.tokens.spaceMd
                        spacing: page.tokens.spaceSm
                        Loader {
                            objectName: "introHtml"
                            Layout.fillWidth: true
                            Layout.preferredHeight: active ? 300 : 0
                            active: (detail.card.introHtmlUrl || "") !== ""
                            sourceComponent: MirrorWebViewPanel {
                                sessionController: detail.sessionController
                                url: detail.card.introHtmlUrl
                            }
                        }
                        ZuviText {
                            objectName: "introText"
                            Layout.fillWidth: true
                            visible: (detail.card.introHtmlUrl || "") === "" && (detail.card.introText || "") !== ""
                            text: detail.card.introText || ""
                        }
                        ZuviText {
                            Layout.fillWidth: true
                            visible: (detail.card.attachments || []).length > 0
                            text: "说明附件"
                            weight: 700
                        }
                        Repeater {
                            model: detail.card.attachments || []
                            RowLayout {
                                id: attachment
                                required property var modelData
                                required property int index
                                Layout.fillWidth: true
                                ZuviIcon { role: "activity_resource"; size: 18; color: page.tokens.textSecondary }
                                ZuviText {
                                    Layout.fillWidth: true
                                    text: attachment.modelData.name
                                    maximumLineCount: 1
                                    wrapMode: Text.NoWrap
                                    color: attachment.modelData.openable ? page.tokens.brandText : page.tokens.textPrimary
                                    MouseArea {
                                        anchors.fill: parent
                                        enabled: attachment.modelData.openable
                                        cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
                                        onClicked: detail.openAttachment(attachment.index)
                                    }
                                }
                                ZuviText {
                                    visible: attachment.modelData.size !== ""
                                    text: attachment.modelData.size
                                    color: page.tokens.textSecondary
                                }
                            }
                        }
                    }
                }
            }
            Card {
                objectName: "submissionCard"
                CardTitle { text: "提交状态" }
                GridLayout {
                    columns: 2
                    columnSpacing: page.tokens.spaceMd
                    rowSpacing: page.tokens.spaceXs
                    Repeater {
                        model: (detail.card.status || []).length * 2
                        ZuviText {
                            required property int index
                            readonly property var row: detail.card.status[Math.floor(index / 2)]
                            objectName: index % 2 ? "status_" + row.label : ""
                            Layout.fillWidth: index % 2 === 1
                            text: index % 2 ? row.value : row.label
                            weight: index % 2 ? 0 : 600
                            color: index % 2 ? page.tokens.textPrimary : page.tokens.textSecondary
                        }
                    }
                }
                Notices { lines: detail.card.notices || [] }
                Rectangle {
                    objectName: "fileBox"
                    Layout.fillWidth: true
                    visible: detail.card.fileSubmission === true
                    implicitHeight: fileBox.implicitHeight + 2 * page.tokens.spaceMd
                    radius: page.tokens.radiusSm
                    color: "transparent"
                    border.color: page.tokens.border
                    ColumnLayout {
                        id: fileBox
                        x: page.tokens.spaceMd
                        y: page.tokens.spaceMd
                        width: parent.width - 2 * page.tokens.spaceMd
                        spacing: page.tokens.spaceSm
                        ZuviText { text: "File submissions"; weight: 700; color: page.tokens.brandText }
                        ZuviText { objectName: "limits"; Layout.fillWidth: true; text: detail.card.limits || "" }
                        RowLayout {
                            spacing: page.tokens.spaceSm
                            AppActionButton {
                                objectName: "pickFiles"
                                text: "选择文件"
                                iconRole: "activity_resource"
                                enabled: !detail.fileBusy
                                onClicked: detail.pickFiles()
                            }
                            AppActionButton {
                                objectName: "submitFiles"
                                filled: true
                                text: detail.fileBusy ? "" : "提交文件"
                                enabled: detail.canSubmitFiles
                                onClicked: detail.submitFiles()
                                C.BusyIndicator { anchors.centerIn: parent; width: 20; height: 20; visible: detail.fileBusy; running: visible }
                            }
                        }
                        Repeater {
                            model: detail.selectedFiles
                            ZuviText { required property string modelData; Layout.fillWidth: true; text: "• " + modelData }
                        }
                        ZuviText {
                            Layout.fillWidth: true
                            visible: (detail.card.submitted || []).length > 0
                            text: "已提交文件"
                            weight: 700
                        }
                        Repeater {
                            model: detail.card.submitted || []
                            ZuviText { required property var modelData; Layout.fillWidth: true; text: modelData.line }
                        }
                    }
                }
                ZuviText {
                    objectName: "noFileSubmission"
                    Layout.fillWidth: true
                    visible: detail.card.fileSubmission !== true
                    text: "当前作业未开放文件提交。"
                }
                AppActionButton {
                    objectName: "onlineText"
                    Layout.fillWidth: true
                    visible: detail.card.onlineText === true
                    filled: true
                    text: detail.textBusy ? "" : "在线文本提交"
                    enabled: detail.canSubmitText
                    onClicked: onlineTextDialog.openWith(detail.initialOnlineText)
                    C.BusyIndicator { anchors.centerIn: parent; width: 20; height: 20; visible: detail.textBusy; running: visible }
                }
                ZuviText {
                    Layout.fillWidth: true
                    text: detail.card.editHint || ""
                    textStyle: "bodySmall"
                    color: page.tokens.textSecondary
                }
            }
        }
    }

    C.Dialog {
        id: onlineTextDialog
        objectName: "onlineTextDialog"
        parent: C.Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(page.width - 2 * page.tokens.spaceLg, 560)
        modal: true
        closePolicy: C.Popup.CloseOnEscape | C.Popup.CloseOnPressOutside
        title: "在线文本提交"
        font.family: ZuviFonts.textFamily

        function openWith(text) {
            onlineTextField.text = text
            open()
        }

        contentItem: C.ScrollView {
            implicitHeight: onlineTextField.font.pixelSize * 1.5 * 9
            ZuviTextArea {
                id: onlineTextField
                objectName: "onlineTextField"
                placeholderText: "输入你的作业文本内容"
                placeholderTextColor: ZuviTheme.tokens.textMuted
                wrapMode: TextEdit.Wrap
                font.family: ZuviFonts.textFamily
                background: Rectangle { border.color: page.tokens.border; radius: page.tokens.radiusSm; color: "transparent" }
            }
        }
        footer: RowLayout {
            spacing: page.tokens.spaceSm
            Item { Layout.fillWidth: true }
            AppActionButton {
                objectName: "dialogCancel"
                text: "取消"
                onClicked: onlineTextDialog.close()
            }
            AppActionButton {
                objectName: "dialogSubmit"
                filled: true
                text: "提交"
                Layout.rightMargin: page.tokens.spaceMd
                Layout.bottomMargin: page.tokens.spaceMd
                onClicked: {
                    const text = onlineTextField.text
                    onlineTextDialog.close()
                    detail.submitOnlineText(text)
                }
            }
        }
    }
}
