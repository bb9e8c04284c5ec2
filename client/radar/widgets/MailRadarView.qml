import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmira.Theme
import Velmira.Motion
import Velmira.MailRadar

// The radar panel of the mail tab: consent, the scan status, memory
// candidates and the items in their sections; tapping an item opens its
// detail. All item text is plain text. The mail page hands in the controller
// and the callbacks that open or answer the mail.
// The aliased properties are C++ types qmllint cannot see.
Item { // qmllint disable alias
    id: view

    property alias controller: radar.controller
    // Called with an item key: the mail page opens that inbox mail.
    property var openMailHandler: null
    // Called with an item key: the mail page prepares a reply to it.
    property var replyHandler: null
    // The assistant whose memories take the candidates, or null.
    property alias assistantController: radar.assistantController
    // Shows one of the detail's short messages in the mail page's snack bar.
    property var showSnackBar: null

    readonly property var tokens: ZuviTheme.tokens
    
    function toneColor(tone) {
        return tone === "danger" ? tokens.dangerText : tone === "muted" ? tokens.textMuted : tokens.textSecondary
    }
    function roleColor(role) {
        return role === "danger" ? tokens.dangerText : role === "warning" ? tokens.warningText
             : role === "info" ? tokens.infoText : role === "muted" ? tokens.textMuted : tokens.brandText
    }

    // The item's detail, as it is now.
    function openItemForKey(key) { detail.show(radar.openItem(key)) }
    function requestLinkForKey(key, sourceIndex) { radar.requestLink(key, sourceIndex) }
    // Saves a memory candidate, after the editor when `edit` is set.
    function saveMemory(candidate, edit) {
        if (!radar.memoriesAvailable) {
            ZuviToast.show(view, "Pirra记忆暂不可用", "danger")
            return
        }
        if (!edit) {
            radar.saveMemoryCandidate(candidate.key, candidate.content, candidate.shownContent)
            return
        }
        memoryEditor.candidate = candidate
        memoryField.text = candidate.shownContent
        memoryEditor.open()
    }

    MailRadarViewModel {
        id: radar
        objectName: "mail-radar-model"
        shown: view.visible
        onMessage: function(text) { if (view.showSnackBar) view.showSnackBar(text) }
        onLinkReady: function(url, host) { linkDialog.url = url; linkDialog.host = host; linkDialog.open() }
        onAttachmentsReady: function(key, list) { if (detail.item.key === key) detail.attachments = list }
        onMemorySaved: ZuviToast.show(view, "已保存到Pirra记忆", "success")
        onInlineImagesReady: function(key, list) {
            if (detail.item.key === key) {
                detail.images = list
                detail.imagesLoading = false
            }
        }
    }

    // No link from a mail opens without this confirmation.
    Dialog {
        id: linkDialog
        objectName: "mail-radar-link-dialog"
        property string url
        property string host
        anchors.centerIn: parent
        // A width of its own: the button row would otherwise take its width
        // from the dialog's and the dialog's from the row's.
        width: Math.min(view.width - 40, 460)
        modal: true
        title: "即将打开外部链接"
        ZuviText {
            text: "将离开Velmira 并打开 " + linkDialog.host + "。外部网站可能收集访问和填写的信息，请注意隐私安全，不要提交邮箱密码、验证码或其他登录凭据。"
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            width: Math.min(view.width - 80, 420)
        }
        footer: DialogButtonBox {
            Button { text: "取消"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button { text: "确认打开"; highlighted: true; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
        onAccepted: radar.openConfirmedLink(url)
    }

    ZuviLoadingState {
        anchors.centerIn: parent
        visible: radar.state === "loading"
        message: ""
    }

    // Detail blocks: a small heading over selectable text.
    component DetailBlocks: Repeater {
        delegate: detailBlock
    }
    Component {
        id: detailBlock
        ColumnLayout {
            id: columnLayoutDelegate
            required property var modelData
            Layout.fillWidth: true
            ZuviText { text: columnLayoutDelegate.modelData.heading; textStyle: "labelLarge" }
            TextEdit {
                text: columnLayoutDelegate.modelData.text
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                color: view.tokens.textPrimary
                Layout.fillWidth: true
            }
        }
    }

    component RangeSelector: Button {
        id: selector
        property bool compact: true
        objectName: "mail-radar-lookback-selector"
        flat: true
        text: radar.lookbackDays + " 天" + (compact ? "" : " \u25BE")
        contentItem: Row {
            spacing: view.tokens.spaceXs
            ZuviIcon { role: "event"; anchors.verticalCenter: parent.verticalCenter }
            ZuviText { text: selector.text; anchors.verticalCenter: parent.verticalCenter }
        }
        ToolTip.text: "分析时间范围"
        ToolTip.visible: hovered
        onClicked: rangeMenu.popup()
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
        // Flat, the button draws no focus of its own.
        ZuviFocusRing { shown: selector.visualFocus }
        Menu {
            id: rangeMenu
            Repeater {
                model: [7, 30, 90, 180, 365]
                MenuItem {
                    required property int modelData
                    text: "近 " + modelData + " 天"
                    onTriggered: view.controller && radar.setLookbackDays(modelData)
                }
            }
        }
    }

    // Consent block.
    Flickable {
        anchors.fill: parent
        visible: radar.state === "consent"
        contentHeight: consentCard.height + 2 * view.tokens.spaceXl + ZuviAdaptive.floatingButtonRoom
        ZuviSurfaceCard {
            id: consentCard
            objectName: "mail-radar-consent"
            width: Math.min(view.width - 2 * view.tokens.spaceLg, 520)
            anchors.horizontalCenter: parent.horizontalCenter
            y: view.tokens.spaceXl
            ColumnLayout {
                spacing: view.tokens.spaceMd
                ZuviIcon { role: "empty"; Layout.alignment: Qt.AlignHCenter }
                ZuviText { text: "启用邮件雷达"; textStyle: "titleMedium"; Layout.alignment: Qt.AlignHCenter }
                Repeater {
                    model: [
                        "Pirra会分析所选时间范围内的邮件主题、正文和安全附件，生成摘要、优先级、截止时间与下一步行动；外语邮件还会生成中文翻译。",
                        "图片和二维码会在邮件详情中直接展示；PDF、Word、PPT、Excel 和常见文本可交给Pirra分析，单个源附件上限 20 MB。压缩包、程序、脚本及未知格式不会发送，二维码链接不会自动打开。",
                        "不会发送邮箱密码、Cookie、Token 或其他登录凭据。分析结果按当前账号保存在本机，并同步到Pirra服务，供同一账号的其他设备使用。"
                    ]
                    ZuviText {
                        required property string modelData
                        objectName: "mail-radar-consent-text"
                        text: modelData
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        color: view.tokens.textSecondary
                        Layout.fillWidth: true
                        Layout.preferredWidth: consentCard.availableWidth
                    }
                }
                RangeSelector { compact: false; Layout.alignment: Qt.AlignHCenter }
                Button {
                    id: consentButton
                    objectName: "mail-radar-consent-button"
                    text: "同意并开始分析"
                    highlighted: true
                    Keys.onReturnPressed: clicked()
                    Keys.onEnterPressed: clicked()
                    ZuviFocusRing { shown: consentButton.visualFocus }
                    Layout.alignment: Qt.AlignHCenter
                    onClicked: radar.grantConsentAndScan()
                }
            }
        }
    }

    // The list: the status header and the memory candidates above the
    // sections' rows, of which only those on screen have delegates.
    ListView {
        id: list
        objectName: "mail-radar-scroll"
        anchors.fill: parent
        visible: radar.state === "list"
        clip: true
        bottomMargin: ZuviAdaptive.floatingButtonRoom
        model: radar.rows
        spacing: view.tokens.spaceMd
        // A switch to the radar builds the cards on screen, no more.
        cacheBuffer: 0
        // The status header grows and shrinks with its lines; a list read
        // from its top stays at its top.
        property bool pinnedToTop: true
        onMovementEnded: pinnedToTop = atYBeginning
        onOriginYChanged: if (pinnedToTop && !moving) Qt.callLater(list.positionViewAtBeginning)
        header: Item {
            width: list.width
            height: headerColumn.implicitHeight + view.tokens.spaceLg + tokens.spaceMd
            ColumnLayout {
                id: headerColumn
                width: list.width - 2 * tokens.spaceLg
                x: view.tokens.spaceLg
                y: view.tokens.spaceLg
                spacing: view.tokens.spaceMd

                // Status header.
                RowLayout {
                    Layout.fillWidth: true
                    ColumnLayout {
                        Layout.fillWidth: true
                        ZuviText { text: "邮件雷达"; textStyle: "titleMedium" }
                        Repeater {
                            model: radar.statusLines
                            ZuviText {
                                required property var modelData
                                objectName: "mail-radar-status-line"
                                text: modelData.text
                                textFormat: Text.PlainText
                                color: view.toneColor(modelData.tone)
                                maximumLineCount: modelData.maxLines
                                elide: Text.ElideRight
                                wrapMode: Text.Wrap
                                Layout.fillWidth: true
                            }
                        }
                    }
                    RangeSelector {}
                    Switch {
                        objectName: "mail-radar-enabled-switch"
                        checked: radar.enabled
                        Accessible.name: radar.enabled ? "暂停邮件雷达" : "开启邮件雷达"
                        onToggled: radar.setEnabled(checked)
                    }
                    Button {
                        objectName: "mail-radar-refresh"
                        text: radar.scanning ? "…" : "\u21BB"
                        enabled: !radar.scanning && radar.enabled
                        ToolTip.text: "分析新邮件"
                        ToolTip.visible: hovered
                        onClicked: radar.retryNow()
                    }
                    Button {
                        objectName: "mail-radar-settings"
                        text: "\u22EE"
                        ToolTip.text: "邮件雷达设置"
                        ToolTip.visible: hovered
                        onClicked: settingsMenu.popup()
                        Menu {
                            id: settingsMenu
                            MenuItem { text: "撤回同意"; onTriggered: revokeDialog.open() }
                        }
                    }
                }

                // Memory candidates.
                ZuviSurfaceCard {
                    visible: radar.memoryCandidates.length > 0
                    Layout.fillWidth: true
                    ColumnLayout {
                        width: parent ? parent.width : 0
                        ZuviText { text: "记忆候选  " + radar.memoryCandidates.length; textStyle: "titleSmall" }
                        Repeater {
                            model: radar.memoryCandidates
                            RowLayout {
                                id: rowLayoutDelegate
                                required property var modelData
                                objectName: "mail-radar-memory-" + modelData.key + "-" + modelData.content
                                Layout.fillWidth: true
                                ZuviText { text: rowLayoutDelegate.modelData.shownContent; textFormat: Text.PlainText; wrapMode: Text.Wrap; Layout.fillWidth: true }
                                Button {
                                    objectName: "mail-radar-memory-save"
                                    text: "\u2713"
                                    ToolTip.text: "保存"
                                    ToolTip.visible: hovered
                                    Accessible.name: "保存"
                                    onClicked: view.saveMemory(parent.modelData, false)
                                }
                                Button {
                                    objectName: "mail-radar-memory-edit"
                                    text: "\u270E"
                                    ToolTip.text: "编辑"
                                    ToolTip.visible: hovered
                                    Accessible.name: "编辑"
                                    onClicked: view.saveMemory(parent.modelData, true)
                                }
                                Button {
                                    objectName: "mail-radar-memory-dismiss"
                                    text: "\u2715"
                                    ToolTip.text: "忽略"
                                    ToolTip.visible: hovered
                                    Accessible.name: "忽略"
                                    onClicked: radar.dismissMemoryCandidate(parent.modelData.key, parent.modelData.content)
                                }
                            }
                        }
                    }
                }
            }
        }
        footer: Item { width: list.width; height: view.tokens.spaceXl }

        // A section's header row, or one of its items as a card or, in a
        // collapsed section, a tile.
        delegate: Loader {
            id: row
            required property string kind
            required property string section
            required property string title
            required property bool collapsed
            required property bool expanded
            required property string key
            required property string subject
            required property string summary
            required property string time
            required property bool unread
            required property string accent
            required property var badges
            x: view.tokens.spaceLg
            width: list.width - 2 * tokens.spaceLg
            sourceComponent: kind === "section" ? sectionRow : itemCard

            Component {
                id: sectionRow
                Item {
                    implicitHeight: sectionButton.implicitHeight
                    Button {
                        id: sectionButton
                        objectName: "mail-radar-section"
                        flat: true
                        text: row.title + (row.collapsed ? (row.expanded ? "  \u25B4" : "  \u25BE") : "")
                        enabled: row.collapsed
                        onClicked: radar.rows.toggleSection(row.section)
                    }
                }
            }
            Component {
                id: itemCard
                ZuviSurfaceCard {
                    id: card
                    readonly property bool tile: row.kind === "tile"
                    objectName: "mail-radar-item-" + row.key
                    tapAction: function() { view.openItemForKey(row.key) }
                    RowLayout {
                        width: card.availableWidth
                        Rectangle {
                            width: 4
                            radius: 2
                            Layout.fillHeight: true
                            color: view.roleColor(row.accent)
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            RowLayout {
                                Rectangle {
                                    visible: row.unread
                                    objectName: "mail-radar-unread-indicator-" + row.key
                                    Accessible.name: "未读"
                                    width: 8; height: 8; radius: 4
                                    color: view.tokens.danger
                                }
                                ZuviText {
                                    text: row.subject
                                    textFormat: Text.PlainText
                                    elide: Text.ElideRight
                                    Layout.fillWidth: true
                                }
                                ZuviText {
                                    visible: !card.tile
                                    text: row.time
                                    textStyle: "labelSmall"
                                    color: view.tokens.textMuted
                                }
                            }
                            ZuviText {
                                text: row.summary
                                textFormat: Text.PlainText
                                color: view.tokens.textSecondary
                                wrapMode: Text.Wrap
                                maximumLineCount: card.tile ? 1 : 2
                                elide: Text.ElideRight
                                Layout.fillWidth: true
                            }
                            Flow {
                                visible: !card.tile
                                spacing: view.tokens.spaceXs
                                Layout.fillWidth: true
                                Repeater {
                                    model: card.tile ? [] : row.badges
                                    Rectangle {
                                        required property var modelData
                                        radius: height / 2
                                        color: Qt.alpha(view.roleColor(modelData.role), 0.12)
                                        width: badgeText.implicitWidth + 2 * view.tokens.spaceSm
                                        height: badgeText.implicitHeight + view.tokens.spaceXs
                                        ZuviText {
                                            id: badgeText
                                            anchors.centerIn: parent
                                            text: parent.modelData.text
                                            textFormat: Text.PlainText
                                            textStyle: "labelSmall"
                                            color: view.roleColor(parent.modelData.role)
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

    ZuviPullToRefresh {
        anchors.fill: list
        visible: radar.state === "list"
        target: list
        refresh: function() { radar.retryNow() }
    }

    // The memory editor: the candidate's text, saved trimmed and never empty;
    // closing it saves nothing.
    Dialog {
        id: memoryEditor
        objectName: "mail-radar-memory-editor-dialog"
        property var candidate: ({})
        anchors.centerIn: parent
        width: Math.min(view.width - 2 * view.tokens.spaceLg, 560)
        modal: true
        title: "编辑记忆候选"
        closePolicy: Popup.CloseOnEscape
        onOpened: memoryField.forceActiveFocus()
        ColumnLayout {
            width: parent.width
            spacing: view.tokens.spaceSm
            ZuviText { text: "记忆内容"; textStyle: "labelMedium"; color: view.tokens.textSecondary }
            ScrollView {
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(6, Math.max(3, memoryField.lineCount)) * memoryField.font.pixelSize * 1.6
                                        + memoryField.topPadding + memoryField.bottomPadding
                ZuviTextArea {
                    id: memoryField
                    objectName: "mail-radar-memory-editor"
                    wrapMode: TextEdit.Wrap
                    textFormat: TextEdit.PlainText
                    onTextChanged: if (length > 1000) remove(1000, length)
                }
            }
        }
        header: RowLayout {
            ZuviText {
                text: memoryEditor.title
                textStyle: "titleSmall"
                Layout.fillWidth: true
                Layout.leftMargin: view.tokens.spaceLg
                Layout.topMargin: view.tokens.spaceMd
            }
            Button {
                objectName: "mail-radar-memory-editor-close"
                flat: true
                text: "\u2715"
                Accessible.name: "关闭"
                Layout.rightMargin: view.tokens.spaceSm
                onClicked: memoryEditor.close()
            }
        }
        footer: RowLayout {
            Item { Layout.fillWidth: true }
            Button {
                objectName: "mail-radar-memory-editor-save"
                text: "保存"
                highlighted: true
                Layout.margins: view.tokens.spaceMd
                onClicked: {
                    const text = memoryField.text.trim()
                    if (text === "")
                        return
                    memoryEditor.close()
                    radar.saveMemoryCandidate(memoryEditor.candidate.key, memoryEditor.candidate.content, text)
                }
            }
        }
    }

    // Revoke confirmation.
    Dialog {
        id: revokeDialog
        objectName: "mail-radar-revoke-dialog"
        anchors.centerIn: parent
        modal: true
        title: "撤回邮件雷达同意？"
        ZuviText {
            objectName: "mail-radar-revoke-text"
            text: "后台分析将停止，已有雷达记录保留在本机和Pirra服务中。"
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            width: Math.min(view.width - 80, 420)
        }
        footer: DialogButtonBox {
            Button { text: "取消"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
            Button { text: "撤回同意"; DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole }
        }
        onAccepted: radar.revokeConsent()
    }

    // Item detail: the item as it was when opened, in the shared adaptive
    // modal (a dialog on wide windows, a bottom sheet otherwise).
    Item {
        id: detail
        objectName: "mail-radar-detail"
        visible: frame !== null
        property var item: ({})
        property var attachments: []
        property var images: []
        property bool imagesLoading: false
        // Why the last change of the item did not happen.
        property string failure
        property bool changing: false
        property Item frame: null
        property int openings: 0
        function show(data) {
            if (frame)
                ZuviAdaptiveModal.close(frame)
            item = data
            attachments = []
            images = []
            failure = ""
            changing = false
            imagesLoading = !!data.inlineImages
            if (!data.recall)
                radar.loadAttachments(data.key)
            if (data.inlineImages)
                radar.loadInlineImages(data.key)
            const opening = ++openings
            ZuviAdaptiveModal.open(detailBuilder, view, 760, 760, "邮件雷达详情",
                                   {contentKey: "mail-radar-detail-modal"}).then(function() {
                if (detail.openings === opening)
                    detail.frame = null
            })
        }
        function close() {
            if (frame)
                ZuviAdaptiveModal.close(frame)
        }
        // Runs one change of the item; the detail closes once it is done and
        // stays open with the reason when it fails.
        function change(run) {
            failure = ""
            changing = true
            run()
        }
    }
    Component {
        id: detailBuilder
        MailRadarDetail {
            id: openedDetail
            detailState: detail
            radarModel: radar
            radarView: view
            Component.onCompleted: detail.frame = openedDetail
        }
    }
    Connections {
        target: radar
        function onItemChangeSucceeded(key) {
            if (detail.item.key !== key || !detail.changing)
                return
            detail.changing = false
            detail.close()
        }
        function onItemChangeFailed(key, message) {
            if (detail.item.key !== key || !detail.changing)
                return
            detail.changing = false
            detail.failure = message
        }
    }
    function replyToItem(key) {
        detail.close()
        if (view.replyHandler)
            view.replyHandler(key)
        else
            ZuviToast.show(view, "无法准备回复邮件", "danger")
    }
    function openMailOfItem(key) {
        detail.close()
        if (view.openMailHandler)
            view.openMailHandler(key)
    }

}
