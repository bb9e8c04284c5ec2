import QtQuick
import QtQuick.Controls as C
import QtQuick.Templates as T
import QtQuick.Layouts
import Velmira.Theme
import Velmira.AssistantScopes
import Velmira.Motion
import Velmira.Mail
import Velmira.MailRadar

// The mail tab: one folder at a time with search, selection and the
// commands, in a compact column below 880 pixels of the page's own width
// and a desktop workspace with a folder pane from 880 on.
Item {
    id: page

    property var session: null
    property var mailIntents: null
    property var assistantService: null
    property var mailRadarCoordinator: null
    property var environment: null

    readonly property var tokens: ZuviTheme.tokens
    // Input hints: muted, yet readable on the muted field in either theme.
    readonly property color hintColor: !tokens ? "transparent"
        : ZuviTheme.theme && ZuviTheme.theme.dark ? tokens.textMuted : tokens.textSecondary
    readonly property var pageController: controller
    readonly property bool radarShown: st !== null && st.radarSelected
    // The list and, once shown, the radar panel are both kept while the
    // other one shows: going back and forth between them makes neither
    // again. The hidden panel does not follow the radar meanwhile.
    property bool radarKept: false
    onRadarShownChanged: if (radarShown) radarKept = true
    readonly property var st: controller.state
    readonly property bool desktop: width >= 880
    readonly property var folderLabels: ["收件箱", "已发送", "草稿箱", "已删除"]
    readonly property var folderIcons: ["inbox", "send", "drafts", "delete"]

    objectName: "mailPage"

    MailPageController {
        id: controller
        session: page.session
        mailIntents: page.mailIntents
        pageItem: page
        dialogComponent: dialogComponent
        contextCoordinator: AssistantContextScope.coordinator
        assistantOpener: AssistantContextScope.assistantOpener
        mailRadarCoordinator: page.mailRadarCoordinator
        environment: page.environment
    }
    Component.onCompleted: controller.start()

    Component {
        id: dialogComponent
        MailDialog { model: controller.dialog }
    }

    Rectangle {
        anchors.fill: parent
        color: page.tokens.canvas
    }

    // ---- shared pieces ----

    component SearchBar: Rectangle {
        id: bar
        objectName: "mail-search-control"
        implicitHeight: Math.max(page.tokens.controlMinHeight, 42)
        radius: page.tokens.radiusSm
        color: page.tokens.surfaceMuted
        border.width: field.activeFocus ? 1.4 : 1
        border.color: field.activeFocus ? page.tokens.brand : page.tokens.border
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: page.tokens.spaceSm
            anchors.rightMargin: 4
            spacing: 6
            Item {
                Layout.preferredWidth: 20
                Layout.preferredHeight: 20
                MailIcon { anchors.centerIn: parent; name: "search"; visible: !(page.st && page.st.searching) }
                ZuviProgressRing {
                    anchors.centerIn: parent
                    width: 18; height: 18
                    visible: page.st !== null && page.st.searching
                }
            }
            C.TextField {
                id: field
                objectName: "mail-search-field"
                Layout.fillWidth: true
                placeholderText: "搜索邮件"
                Accessible.name: placeholderText
                // The field sets its hint as its description once it is
                // complete; the hint is its name here already.
                Component.onCompleted: Accessible.description = ""
                placeholderTextColor: page.hintColor
                text: page.st ? page.st.searchQuery : ""
                background: null
                font.family: ZuviFonts.textFamily
                font.pixelSize: 14
                color: page.tokens.textPrimary
                onTextEdited: if (page.st) page.st.onSearchChanged(text)
                ZuviFocusRing {
                    shown: field.activeFocus
                    outset: 2
                }
            }
            MailButton {
                objectName: "mail-search-clear"
                visible: page.st !== null && page.st.searchQuery !== ""
                iconName: "close"
                Accessible.name: "清除搜索"
                C.ToolTip.text: "清除搜索"
                implicitWidth: 36
                implicitHeight: 36
                onClicked: page.st.onSearchChanged("")
            }
        }
    }

    component ScopeChip: C.AbstractButton {
        id: chip
        property bool selected: false
        implicitHeight: page.tokens.controlMinHeight
        implicitWidth: Math.max(page.tokens.controlMinHeight, chipText.implicitWidth + 2 * page.tokens.spaceMd)
        // Checkable, so screen readers read the selected scope; the state is
        // `selected`, never the button's own flip on a click.
        checkable: true
        checked: selected
        onClicked: checked = Qt.binding(() => chip.selected)
        Accessible.name: text
        Accessible.selected: selected
        background: Rectangle {
            radius: page.tokens.radiusLg
            color: chip.selected ? page.tokens.brand : page.tokens.surface
            border.width: chip.selected ? 0 : 1
            border.color: page.tokens.border
        }
        contentItem: ZuviText {
            id: chipText
            text: chip.text
            textStyle: "bodyMedium"
            weight: 600
            color: chip.selected ? "white" : page.tokens.textPrimary
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
    }

    component ScopeArea: ColumnLayout {
        visible: page.st !== null && page.st.showScopeArea
        spacing: page.tokens.spaceSm
        RowLayout {
            spacing: page.tokens.spaceSm
            Repeater {
                model: [["仅主题", 1], ["按发件人", 2], ["按收件人", 3]]
                ScopeChip {
                    required property var modelData
                    objectName: "mail-scope-" + modelData[1]
                    text: modelData[0]
                    selected: page.st !== null && page.st.searchScope === modelData[1]
                    onClicked: page.st.onScopeChanged(modelData[1])
                }
            }
        }
        RowLayout {
            visible: page.st !== null && (page.st.searchScope === 2 || page.st.searchScope === 3)
            spacing: page.tokens.spaceSm
            ZuviText {
                text: page.st && page.st.searchScope === 3 ? "收件人邮箱：" : "发件人邮箱："
                textStyle: "bodyMedium"
                weight: 600
            }
            C.TextField {
                id: addressField
                objectName: "mail-address-field"
                Layout.fillWidth: true
                placeholderText: "输入邮箱地址..."
                Accessible.name: page.st && page.st.searchScope === 3 ? "收件人邮箱：" : "发件人邮箱："
                Accessible.description: placeholderText
                leftPadding: 10
                font.pixelSize: 14
                placeholderTextColor: page.hintColor
                color: page.tokens.textPrimary
                background: Rectangle {
                    implicitHeight: 36
                    radius: page.tokens.radiusSm
                    color: page.tokens.surfaceMuted
                    border.width: addressField.activeFocus ? 1.4 : 1
                    border.color: addressField.activeFocus ? page.tokens.brand : page.tokens.border
                }
                inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
                font.family: ZuviFonts.textFamily
                text: page.st ? (page.st.searchScope === 3 ? page.st.recipientText : page.st.senderText) : ""
                onVisibleChanged: if (visible) forceActiveFocus()
                onTextEdited: page.st.searchScope === 3 ? page.st.onRecipientChanged(text) : page.st.onSenderChanged(text)
            }
            MailButton {
                visible: addressField.text !== ""
                iconName: "close"
                Accessible.name: "清除邮箱地址"
                C.ToolTip.text: "清除邮箱地址"
                implicitWidth: 36
                onClicked: page.st.searchScope === 3 ? page.st.onRecipientChanged("") : page.st.onSenderChanged("")
            }
        }
    }

    component UnreadAvatar: Item {
        id: av
        property string sender
        property bool seen: true
        property bool dense: false
        property int uid: 0
        objectName: "mail-avatar-" + uid
        implicitWidth: dense ? 36 : 44
        implicitHeight: dense ? 36 : 44
        MailSenderAvatar {
            anchors.left: parent.left
            anchors.bottom: parent.bottom
            portraits: page.pageController.portraits
            sender: av.sender
            size: av.dense ? 32 : 40
        }
        Rectangle {
            objectName: "mail-unread-indicator-" + av.uid
            visible: !av.seen
            anchors.right: parent.right
            anchors.top: parent.top
            width: (av.dense ? 9 : 11) + 4
            height: width
            radius: width / 2
            color: page.tokens.brand
            border.width: 2
            border.color: page.tokens.surface
        }
    }

    // ---- the list area ----

    component ListArea: Item {
        id: area
        property bool desktopRows: false
        // The desktop workspace has a refresh button; the compact layout
        // has none, only the list that is dragged down (by finger or mouse).
        readonly property string reloadHint: desktopRows ? "点按刷新即可重新读取邮箱。" : "向下拖动列表即可重新读取邮箱。"

        // Loading, error and empty panels, pullable like the list.
        ListView {
            id: stateList
            objectName: "mail-refreshable-state"
            anchors.fill: parent
            clip: true
            visible: page.st !== null && !page.st.hasSnapshot
            model: 1
            boundsBehavior: Flickable.DragOverBounds
            delegate: Item {
                width: stateList.width
                height: Math.max(0, stateList.height - 32)
                ZuviLoadingState {
                    visible: page.st.loading
                    anchors.centerIn: parent
                    width: Math.min(parent.width - 32, 420)
                    title: "正在加载邮件"
                }
                ZuviErrorState {
                    objectName: "mail-error-panel"
                    visible: !page.st.loading && page.st.errorMessage !== ""
                    anchors.centerIn: parent
                    width: Math.min(parent.width - 32, 420)
                    title: "加载失败"
                    message: page.st.errorMessage + "\n" + area.reloadHint
                }
                ZuviEmptyState {
                    visible: !page.st.loading && page.st.errorMessage === ""
                    anchors.centerIn: parent
                    width: Math.min(parent.width - 32, 420)
                    title: "暂无邮件"
                    subtitle: area.reloadHint
                }
            }
        }
        ZuviPullToRefresh {
            objectName: "mail-pull-state"
            anchors.fill: stateList
            visible: stateList.visible
            target: stateList.visible ? stateList : null
            refresh: function () { page.st.refresh() }
        }

        ColumnLayout {
            anchors.fill: parent
            visible: page.st !== null && page.st.hasSnapshot
            spacing: 0
            ZuviNotice {
                objectName: "mail-error-notice"
                visible: page.st !== null && page.st.errorMessage !== ""
                Layout.fillWidth: true
                Layout.margins: page.tokens.spaceSm
                kind: "warning"
                message: page.st ? page.st.errorMessage : ""
            }
            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true
                ZuviEmptyState {
                    objectName: "mail-no-match"
                    visible: page.st !== null && page.st.visibleCount === 0
                    anchors.centerIn: parent
                    width: Math.min(parent.width - 32, 420)
                    title: "没有匹配的邮件"
                    subtitle: page.st ? page.st.emptySubtitle : ""
                }
                ListView {
                    id: rows
                    objectName: "mail-list"
                    anchors.fill: parent
                    // Rows scrolled past the top stay under the folder
                    // header and the notices above the list.
                    clip: true
                    visible: page.st !== null && page.st.visibleCount > 0
                    model: page.st ? page.st.rows : null
                    reuseItems: true
                    cacheBuffer: 400
                    boundsBehavior: Flickable.DragOverBounds
                    spacing: area.desktopRows ? 0 : page.tokens.spaceSm
                    topMargin: area.desktopRows ? 0 : page.tokens.spaceSm
                    bottomMargin: ZuviAdaptive.floatingButtonRoom
                    C.ScrollBar.vertical: C.ScrollBar {}
                    onContentYChanged: if (page.st) page.st.onScroll(contentY - originY + height, contentHeight)
                    delegate: area.desktopRows ? desktopRow : compactRow
                    // The keys of a desktop mail list: arrows, pages, Home
                    // and End move the current mail, Enter opens it.
                    activeFocusOnTab: true
                    keyNavigationEnabled: false
                    currentIndex: -1
                    // Tabbed into, the list shows where the arrows start.
                    onActiveFocusChanged: if (activeFocus && currentIndex < 0 && count > 0) currentIndex = 0
                    function moveCurrent(index) {
                        if (count === 0)
                            return
                        currentIndex = Math.max(0, Math.min(count - 1, index))
                        positionViewAtIndex(currentIndex, ListView.Contain)
                        // The current row stays above the floating button.
                        if (currentItem) {
                            const over = currentItem.y + currentItem.height - contentY - (height - bottomMargin)
                            if (over > 0)
                                contentY = Math.min(contentY + over, originY + contentHeight + bottomMargin - height)
                        }
                    }
                    Keys.onPressed: (event) => {
                        if (event.modifiers & (Qt.ControlModifier | Qt.AltModifier | Qt.MetaModifier))
                            return
                        const rowHeight = (currentItem ? currentItem.height : 54) + spacing
                        const pageRows = Math.max(1, Math.floor(height / rowHeight) - 1)
                        const at = currentIndex
                        switch (event.key) {
                        case Qt.Key_Down: moveCurrent(at < 0 ? 0 : at + 1); break
                        case Qt.Key_Up: moveCurrent(at < 0 ? 0 : at - 1); break
                        case Qt.Key_PageDown: moveCurrent(Math.max(0, at) + pageRows); break
                        case Qt.Key_PageUp: moveCurrent(Math.max(0, at) - pageRows); break
                        case Qt.Key_Home: moveCurrent(0); break
                        case Qt.Key_End: moveCurrent(count - 1); break
                        // The rows' check boxes are no Tab stops of their own.
                        case Qt.Key_Space:
                            if (currentItem && currentItem.uid !== undefined && area.desktopRows)
                                page.st.toggleSelectMessage(currentItem.uid)
                            break
                        case Qt.Key_Return:
                        case Qt.Key_Enter:
                            if (currentItem && !currentItem.opening)
                                page.st.tapRow(currentItem.uid)
                            break
                        default:
                            return
                        }
                        event.accepted = true
                    }
                    footer: Item {
                        width: rows.width
                        height: page.st !== null && page.st.hasMore ? 56 : 0
                        visible: height > 0
                        ZuviProgressRing {
                            anchors.centerIn: parent
                            width: 24; height: 24
                            visible: page.st !== null && page.st.loadingMore
                        }
                        MailButton {
                            objectName: "mail-load-more"
                            anchors.centerIn: parent
                            visible: page.st !== null && !page.st.loadingMore
                            text: "加载更多"
                            onClicked: page.st.requestLoadMore()
                            // The list is one Tab stop: End brings the last
                            // row into sight, which loads the next page.
                            focusPolicy: Qt.NoFocus
                        }
                    }
                }
                ZuviPullToRefresh {
                    objectName: "mail-pull-list"
                    anchors.fill: rows
                    visible: rows.visible
                    target: rows.visible ? rows : null
                    refresh: function () { page.st.refresh() }
                }
            }
        }
    }

    Component {
        id: compactRow
        Rectangle {
            id: tile
            required property int index
            required property var uid
            required property string sender
            required property string subject
            required property string preview
            required property bool hasHtml
            required property bool seen
            required property string timeLabel
            required property bool selected
            required property bool opening
            readonly property bool third: preview !== "" || hasHtml
            objectName: "mail-row-" + uid
            Accessible.role: Accessible.ListItem
            Accessible.name: (seen ? "" : "未读，") + sender + "，" + subject + "，" + timeLabel
            Accessible.description: preview !== "" ? preview : (hasHtml ? "HTML 邮件，点开查看完整内容" : "")
            Accessible.selected: selected
            Accessible.focusable: true
            Accessible.onPressAction: if (!opening) page.st.tapRow(uid)
            x: page.tokens.spaceSm
            width: ListView.view.width - 2 * page.tokens.spaceSm
            height: content.implicitHeight + 2 * page.tokens.spaceMd
            radius: page.tokens.radiusMd
            color: page.tokens.surface
            border.width: 1
            border.color: page.tokens.border
            ZuviFocusRing {
                shown: tile.ListView.isCurrentItem && tile.ListView.view !== null && tile.ListView.view.activeFocus
                cornerRadius: page.tokens.radiusMd
                outset: 0
            }
            MouseArea {
                anchors.fill: parent
                enabled: !tile.opening
                onClicked: {
                    tile.ListView.view.currentIndex = tile.index
                    tile.ListView.view.forceActiveFocus()
                    page.st.tapRow(tile.uid)
                }
                onPressAndHold: if (!page.st.multiSelect) page.st.longPress(tile.uid)
            }
            RowLayout {
                id: content
                anchors.fill: parent
                anchors.margins: page.tokens.spaceMd
                spacing: page.tokens.spaceMd
                Item {
                    Layout.alignment: Qt.AlignTop
                    implicitWidth: 44
                    implicitHeight: 44
                    MailIcon {
                        visible: page.st.multiSelect
                        anchors.centerIn: parent
                        name: tile.selected ? "check_circle" : "radio_button_unchecked"
                        size: 28
                        color: tile.selected ? page.tokens.brandText : page.tokens.border
                    }
                    UnreadAvatar {
                        visible: !page.st.multiSelect
                        uid: tile.uid
                        sender: tile.sender
                        seen: tile.seen
                    }
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    RowLayout {
                        Layout.fillWidth: true
                        ZuviText {
                            Layout.fillWidth: true
                            text: tile.sender
                            textStyle: "bodyMedium"
                            weight: 700
                            color: page.tokens.textPrimary
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                        ZuviText { text: tile.timeLabel; textStyle: "bodySmall" }
                    }
                    ZuviText {
                        Layout.fillWidth: true
                        text: tile.subject
                        textStyle: "bodyMedium"
                        color: page.tokens.textPrimary
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        visible: tile.third || tile.opening
                        ZuviText {
                            Layout.fillWidth: true
                            visible: tile.third
                            text: tile.preview !== "" ? tile.preview : "HTML 邮件，点开查看完整内容"
                            textStyle: "bodySmall"
                            elide: Text.ElideRight
                            maximumLineCount: 1
                        }
                        ZuviProgressRing { visible: tile.opening; implicitWidth: 16; implicitHeight: 16 }
                    }
                }
            }
        }
    }

    Component {
        id: desktopRow
        Rectangle {
            id: row
            required property int index
            required property var uid
            required property string sender
            required property string displaySubject
            required property string preview
            required property bool seen
            required property bool hasAttachments
            required property string timeLabel
            required property bool selected
            required property bool opening
            objectName: "mail-desktop-row-" + uid
            Accessible.role: Accessible.ListItem
            Accessible.name: (seen ? "" : "未读，") + sender + "，" + displaySubject + "，" + timeLabel
            Accessible.description: preview.trim()
            Accessible.selected: selected
            Accessible.focusable: true
            Accessible.onPressAction: if (!opening) page.st.tapRow(uid)
            width: ListView.view.width
            height: 54
            color: selected ? page.tokens.infoContainer : (!seen ? page.tokens.surface : page.tokens.canvas)
            Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: page.tokens.border }
            ZuviFocusRing {
                shown: row.ListView.isCurrentItem && row.ListView.view !== null && row.ListView.view.activeFocus
                cornerRadius: 0
                outset: 0
            }
            MouseArea {
                anchors.fill: parent
                enabled: !row.opening
                onClicked: {
                    row.ListView.view.currentIndex = row.index
                    row.ListView.view.forceActiveFocus()
                    page.st.tapRow(row.uid)
                }
            }
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: page.tokens.spaceSm
                anchors.rightMargin: page.tokens.spaceMd
                spacing: page.tokens.spaceSm
                ZuviCheckBox {
                    indicatorName: "mail-check-indicator"
                    objectName: "mail-desktop-check-" + row.uid
                    Accessible.name: "选择邮件：" + row.displaySubject
                    focusPolicy: Qt.NoFocus
                    checked: row.selected
                    onToggled: page.st.toggleSelectMessage(row.uid)
                }
                UnreadAvatar { uid: row.uid; sender: row.sender; seen: row.seen; dense: true }
                ZuviText {
                    Layout.preferredWidth: 184
                    text: row.sender
                    textStyle: "bodyMedium"
                    weight: row.seen ? 500 : 800
                    color: page.tokens.textPrimary
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
                MailIcon { visible: row.hasAttachments; name: "attach_file"; size: 16 }
                Item {
                    objectName: "mail-desktop-subject-" + row.uid
                    Layout.fillWidth: true
                    implicitHeight: subjectText.implicitHeight
                    clip: true
                    TextMetrics {
                        id: subjectMetrics
                        font: subjectText.font
                        text: row.displaySubject
                    }
                    ZuviText {
                        id: subjectText
                        width: Math.min(Math.ceil(subjectMetrics.advanceWidth) + 1, parent.width)
                        text: row.displaySubject
                        textStyle: "bodyMedium"
                        weight: row.seen ? 600 : 800
                        color: page.tokens.textPrimary
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                    ZuviText {
                        x: subjectText.width
                        width: Math.max(0, parent.width - subjectText.width)
                        visible: row.preview.trim() !== "" && width > 0
                        text: "  ·  " + row.preview.trim()
                        textStyle: "bodyMedium"
                        color: page.tokens.textMuted
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                }
                Item {
                    Layout.preferredWidth: 58
                    implicitHeight: 20
                    ZuviText {
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        visible: !row.opening
                        text: row.timeLabel
                        textStyle: "bodySmall"
                        weight: row.seen ? 0 : 700
                        color: row.seen ? page.tokens.textMuted : page.tokens.textPrimary
                    }
                    ZuviProgressRing {
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        visible: row.opening
                        width: 16; height: 16
                    }
                }
            }
        }
    }

    // ---- compact layout ----

    ColumnLayout {
        objectName: "mail-compact-layout"
        visible: !page.desktop
        anchors.fill: parent
        anchors.bottomMargin: multiBar.visible ? multiBar.height : 0
        anchors.margins: page.tokens.spaceSm
        spacing: page.tokens.spaceSm

        RowLayout {
            objectName: "mail-compact-top-bar"
            visible: page.st !== null && !page.st.radarSelected
            Layout.fillWidth: true
            Layout.maximumWidth: 1180
            spacing: page.tokens.spaceSm
            SearchBar { Layout.fillWidth: true }
            MailButton {
                objectName: "mail-compose-action"
                iconName: "edit"
                Accessible.name: "写邮件"
                C.ToolTip.text: "写邮件"
                outlined: true
                implicitWidth: page.tokens.controlMinHeight
                implicitHeight: page.tokens.controlMinHeight
                enabled: page.st !== null && page.st.canCompose
                opacity: enabled ? 1 : 0.5
                onClicked: page.st.openCompose()
            }
        }
        Rectangle {
            id: radarTile
            objectName: "mail-radar-tile"
            // A Tab stop with the ring, pressed by Enter or Space.
            activeFocusOnTab: true
            Keys.onPressed: (event) => {
                if (!event.isAutoRepeat && page.st
                    && (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter)) {
                    event.accepted = true
                    page.st.requestRadar()
                }
            }
            ZuviFocusRing { shown: radarTile.activeFocus; cornerRadius: radarTile.radius }
            Accessible.role: Accessible.Button
            Accessible.name: "邮件雷达"
            Accessible.focusable: true
            Accessible.checkable: true
            Accessible.checked: page.st !== null && page.st.radarSelected
            Accessible.onPressAction: page.st.requestRadar()
            Layout.fillWidth: true
            implicitHeight: 48
            radius: page.tokens.radiusMd
            color: page.tokens.surface
            border.width: 1
            border.color: page.tokens.border
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: page.tokens.spaceMd
                MailIcon { name: "radar"; color: page.st && page.st.radarSelected ? page.tokens.brandText : page.tokens.textSecondary }
                ZuviText { text: "邮件雷达"; weight: 700; color: page.st && page.st.radarSelected ? page.tokens.brandText : page.tokens.textPrimary }
                Item { Layout.fillWidth: true }
            }
            MouseArea { anchors.fill: parent; onClicked: page.st.requestRadar() }
        }
        ScopeArea { Layout.fillWidth: true }
        Rectangle {
            objectName: "mail-compact-toolbar"
            Layout.fillWidth: true
            implicitHeight: 48
            radius: page.tokens.radiusMd
            color: page.tokens.surface
            border.width: 1
            border.color: page.tokens.border
            RowLayout {
                anchors.fill: parent
                spacing: 0
                C.AbstractButton {
                    id: folderMenuButton
                    objectName: "mail-folder-menu"
                    text: page.st ? page.folderLabels[page.st.selectedFolder] : ""
                    Accessible.description: "选择文件夹"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.preferredWidth: 1
                    onClicked: folderMenu.open()
                    Keys.onReturnPressed: folderMenuButton.clicked()
                    Keys.onEnterPressed: folderMenuButton.clicked()
                    background: Item {
                        ZuviFocusRing {
                            shown: folderMenuButton.visualFocus
                            cornerRadius: page.tokens.radiusMd
                        }
                    }
                    contentItem: RowLayout {
                        spacing: 6
                        Item { Layout.fillWidth: true }
                        MailIcon { name: page.st ? page.folderIcons[page.st.selectedFolder] : "inbox"; color: page.tokens.brandText }
                        ZuviText { text: page.st ? page.folderLabels[page.st.selectedFolder] : ""; weight: 700; color: page.tokens.textPrimary }
                        MailIcon { name: "expand_more"; size: 18 }
                        Item { Layout.fillWidth: true }
                    }
                    C.Menu {
                        id: folderMenu
                        y: folderMenuButton.height
                        Repeater {
                            model: [0, 2, 1, 3]
                            C.MenuItem {
                                required property int modelData
                                height: 48
                                text: page.folderLabels[modelData] + (page.st && page.st.selectedFolder === modelData ? "  ✓" : "")
                                font.family: ZuviFonts.textFamily
                                onTriggered: page.st.selectFolder(modelData)
                            }
                        }
                    }
                }
                Rectangle { Layout.preferredWidth: 1; Layout.fillHeight: true; Layout.margins: 8; color: page.tokens.border }
                MailButton {
                    objectName: "mail-toggle-unread"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    text: "未读"
                    iconName: "mark_email_unread"
                    toggle: true
                    active: page.st !== null && page.st.unreadOnly
                    onClicked: page.st.toggleUnreadOnly()
                }
                Rectangle { Layout.preferredWidth: 1; Layout.fillHeight: true; Layout.margins: 8; color: page.tokens.border }
                MailButton {
                    objectName: "mail-toggle-multi-select"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    text: "多选"
                    iconName: "checklist"
                    toggle: true
                    active: page.st !== null && page.st.multiSelect
                    onClicked: page.st.toggleMultiSelect()
                }
            }
        }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Loader {
                anchors.fill: parent
                active: !page.desktop
                visible: !page.radarShown
                sourceComponent: compactList
            }
            Loader {
                anchors.fill: parent
                active: !page.desktop && page.radarKept
                visible: page.radarShown
                sourceComponent: radarBody
            }
        }
    }
    Component { id: compactList; ListArea {} }
    Component {
        id: radarBody
        MailRadarView {
            objectName: "mail-radar-body"
            controller: page.mailRadarCoordinator ? page.mailRadarCoordinator.controller : null
            openMailHandler: (key) => page.pageController.openRadarItem(key)
            replyHandler: (key) => page.pageController.replyToRadarItem(key)
            showSnackBar: (text) => snackBar.show(text)
            assistantController: AssistantContextScope.assistantController
        }
    }

    // ---- desktop workspace ----

    RowLayout {
        objectName: "mail-desktop-workspace"
        visible: page.desktop
        anchors.fill: parent
        anchors.bottomMargin: multiBar.visible ? multiBar.height : 0
        spacing: 0

        Rectangle {
            objectName: "mail-folder-pane"
            Layout.preferredWidth: 232
            Layout.fillHeight: true
            color: Qt.alpha(page.tokens.surface, 0.72)
            Rectangle { anchors.right: parent.right; width: 1; height: parent.height; color: page.tokens.border }
            ColumnLayout {
                anchors.fill: parent
                anchors.margins: page.tokens.spaceMd
                spacing: 4
                MailButton {
                    objectName: "mail-desktop-compose"
                    Layout.fillWidth: true
                    filled: true
                    iconName: "edit"
                    text: "写邮件"
                    enabled: page.st !== null && page.st.canCompose
                    onClicked: page.st.openCompose()
                }
                Item { implicitHeight: 16 }
                FolderTile {
                    objectName: "mail-folder-radar"
                    iconName: "radar"
                    label: "邮件雷达"
                    selected: page.st !== null && page.st.radarSelected
                    onClicked: page.st.requestRadar()
                }
                Repeater {
                    model: 4
                    FolderTile {
                        required property int index
                        objectName: "mail-folder-" + index
                        iconName: page.folderIcons[index]
                        label: page.folderLabels[index]
                        selected: page.st !== null && !page.st.radarSelected && page.st.selectedFolder === index
                        count: page.st !== null && page.st.hasSnapshot && page.st.selectedFolder === index ? String(page.st.total) : ""
                        onClicked: page.st.selectFolder(index)
                    }
                }
                Item { implicitHeight: 12 }
                FilterTile {
                    objectName: "mail-folder-unread-only"
                    iconName: "mark_email_unread"
                    label: "仅看未读"
                    selected: page.st !== null && page.st.unreadOnly
                    onClicked: page.st.toggleUnreadOnly()
                }
                Item { Layout.fillHeight: true }
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0
            Rectangle {
                objectName: "mail-desktop-command-bar"
                visible: page.st !== null && !page.st.radarSelected
                Layout.fillWidth: true
                implicitHeight: 60
                color: Qt.alpha(page.tokens.surface, 0.82)
                Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: page.tokens.border }
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: page.tokens.spaceSm
                    anchors.rightMargin: page.tokens.spaceMd
                    spacing: 4
                    ZuviCheckBox {
                        indicatorName: "mail-check-indicator"
                        objectName: "mail-select-all"
                        Accessible.name: "全选"
                        tristate: true
                        enabled: page.st !== null && page.st.visibleCount > 0
                        checkState: page.st === null ? Qt.Unchecked
                            : page.st.selectAllState === 2 ? Qt.Checked
                            : page.st.selectAllState === 1 ? Qt.PartiallyChecked : Qt.Unchecked
                        nextCheckState: function () { return checkState }
                        onClicked: page.st.toggleSelectAll()
                    }
                    MailButton {
                        objectName: "mail-desktop-delete"
                        text: page.st && page.st.selectedFolder === 3 ? "恢复" : "删除"
                        iconName: page.st && page.st.selectedFolder === 3 ? "restore_from_trash" : "delete"
                        enabled: page.st !== null && page.st.selectedCount > 0
                        onClicked: page.st.selectedFolder === 3 ? page.st.requestRestore() : page.st.requestDelete()
                    }
                    MailButton {
                        objectName: "mail-desktop-refresh"
                        // A refresh that waits on the server says so.
                        text: page.st !== null && page.st.loading ? "正在刷新" : "刷新"
                        iconName: "refresh"
                        busy: page.st !== null && page.st.loading
                        enabled: page.st !== null && !page.st.loading
                        onClicked: page.st.refresh()
                    }
                    MailButton {
                        objectName: "mail-desktop-unread"
                        toggle: true
                        text: "未读"
                        iconName: "mark_email_unread"
                        active: page.st !== null && page.st.unreadOnly
                        onClicked: page.st.toggleUnreadOnly()
                    }
                    Item { implicitWidth: 16 }
                    SearchBar { Layout.fillWidth: true }
                }
            }
            ScopeArea {
                Layout.fillWidth: true
                Layout.margins: page.tokens.spaceSm
            }
            Rectangle {
                objectName: "mail-status-strip"
                visible: page.st !== null && !page.st.radarSelected
                Layout.fillWidth: true
                implicitHeight: 40
                color: page.tokens.canvas
                Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: page.tokens.border }
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: page.tokens.spaceMd
                    anchors.rightMargin: page.tokens.spaceMd
                    spacing: page.tokens.spaceMd
                    ZuviText { text: page.st ? page.st.folderLabel : ""; weight: 800; color: page.tokens.textPrimary }
                    ZuviText { text: page.st ? page.st.total + " 封" : "" ; textStyle: "bodySmall" }
                    ZuviText {
                        objectName: "mail-status-unread"
                        visible: page.st !== null && page.st.selectedFolder === 0
                        text: page.st ? page.st.unreadLoaded + " 封未读" : ""
                        textStyle: "bodySmall"
                        color: page.tokens.brandText
                    }
                    Item { Layout.fillWidth: true }
                    ZuviText { text: page.st ? page.st.fetchedAtLabel : ""; textStyle: "bodySmall" }
                }
            }
            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true
                Loader {
                    anchors.fill: parent
                    active: page.desktop
                    visible: !page.radarShown
                    sourceComponent: desktopList
                }
                Loader {
                    anchors.fill: parent
                    active: page.desktop && page.radarKept
                    visible: page.radarShown
                    sourceComponent: radarBody
                }
            }
        }
    }
    Component { id: desktopList; ListArea { desktopRows: true } }

    // One folder (or the radar) of the exclusive choice of what the list
    // shows: a radio button, as the Quick layer takes a control's role from
    // its type. Named by its label (and count), checkable so screen readers
    // read which entry is shown; the state is `selected`, never the button's
    // own flip on a click.
    component FolderTile: T.RadioButton {
        id: tile
        property string iconName
        property string label
        property string count: ""
        property bool selected: false
        autoExclusive: false
        Layout.fillWidth: true
        implicitHeight: 44
        text: label
        checkable: true
        checked: selected
        onClicked: checked = Qt.binding(() => tile.selected)
        Accessible.description: count !== "" ? count + " 封" : ""
        Accessible.selected: selected
        Keys.onReturnPressed: tile.clicked()
        Keys.onEnterPressed: tile.clicked()
        background: TileBackground { tile: tile }
        contentItem: TileContent { tile: tile }
    }
    // The same tile as an on-off filter: a check box.
    component FilterTile: T.CheckBox {
        id: filterTile
        property string iconName
        property string label
        property string count: ""
        property bool selected: false
        Layout.fillWidth: true
        implicitHeight: 44
        text: label
        checked: selected
        onClicked: checked = Qt.binding(() => filterTile.selected)
        Keys.onReturnPressed: filterTile.clicked()
        Keys.onEnterPressed: filterTile.clicked()
        background: TileBackground { tile: filterTile }
        contentItem: TileContent { tile: filterTile }
    }
    component TileBackground: Rectangle {
        required property var tile
        radius: page.tokens.radiusSm
        color: tile.selected ? page.tokens.infoContainer : (tile.hovered ? page.tokens.surfaceMuted : "transparent")
        ZuviFocusRing {
            shown: parent.tile.visualFocus
            cornerRadius: parent.radius
            outset: 0
        }
    }
    component TileContent: RowLayout {
        required property var tile
        spacing: page.tokens.spaceSm
        MailIcon { Layout.leftMargin: 8; name: parent.tile.iconName; color: parent.tile.selected ? page.tokens.brandText : page.tokens.textSecondary }
        ZuviText {
            Layout.fillWidth: true
            text: parent.tile.label
            weight: parent.tile.selected ? 800 : 600
            color: parent.tile.selected ? page.tokens.brandText : page.tokens.textPrimary
        }
        ZuviText { Layout.rightMargin: 8; text: parent.tile.count; textStyle: "labelSmall"; weight: 700 }
    }

    // ---- multi-select bar ----

    Rectangle {
        id: multiBar
        objectName: "mail-multi-select-bar"
        visible: page.st !== null && page.st.multiSelect
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        height: 60
        color: page.tokens.surface
        Rectangle { width: parent.width; height: 1; color: page.tokens.border }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: page.tokens.spaceLg
            anchors.rightMargin: page.tokens.spaceLg
            ZuviText {
                objectName: "mail-multi-select-count"
                text: page.st ? "已选 " + page.st.selectedCount + " 封" : ""
                weight: 700
                color: page.tokens.textPrimary
            }
            Item { Layout.fillWidth: true }
            ZuviProgressRing { visible: page.st !== null && page.st.batchBusy; implicitWidth: 28; implicitHeight: 28 }
            MailButton {
                objectName: "mail-multi-select-action"
                visible: page.st !== null && !page.st.batchBusy
                filled: true
                danger: page.st !== null && page.st.selectedFolder !== 3
                text: page.st && page.st.selectedFolder === 3 ? "恢复" : "删除"
                iconName: page.st && page.st.selectedFolder === 3 ? "restore_from_trash" : "delete"
                enabled: page.st !== null && page.st.selectedCount > 0
                onClicked: page.st.selectedFolder === 3 ? page.st.requestRestore() : page.st.requestDelete()
            }
        }
    }

    MailSnackBar { id: snackBar }
}
