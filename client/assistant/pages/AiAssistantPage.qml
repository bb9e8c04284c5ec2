import QtQuick
import QtQuick.Controls as C
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmira.Theme
import Velmira.ShellCore
import Velmira.TextInput
import Velmira.Assistant

// The assistant's full-screen conversation page. It lays out what
// AiAssistantPageState holds; the state runs every step.
Item {
    id: page

    property var assistantController: null
    property var navigationCoordinator: null
    readonly property alias pageState: assistantState
    readonly property bool surroundingDark: ZuviTheme.dark
    readonly property var pageTheme: AppTheme.monochrome(surroundingDark)
    readonly property string layoutClass: AssistantRules.layoutFor(width)
    readonly property bool canPop: {
        const navigator = ZuviNavigation.of(page)
        return navigator !== null && navigator.depth > 1
    }
    readonly property real windowWidth: page.Window.window ? page.Window.window.width : width

    objectName: "aiAssistantPage"
    focus: true

    AiAssistantPageState {
        id: assistantState
        // The themed body: dialogs take its monochrome theme.
        page: themed
        onScrollToEndRequested: scrollTimer.restart()
        onDrawerCloseRequested: drawer.close()
        onToastRequested: (message) => ZuviToast.show(page, message, "success")
    }
    // After the next frame: the list has laid its new rows out.
    Timer {
        id: scrollTimer
        interval: 0
        onTriggered: conversationList.positionViewAtEnd()
    }

    Keys.onEscapePressed: (event) => {
        if (page.layoutClass !== "compact" && page.canPop) {
            event.accepted = true
            ZuviNavigation.pop(page)
        }
    }

    Item {
        id: themed
        anchors.fill: parent
        ZuviTheme.theme: page.pageTheme

        Rectangle {
            anchors.fill: parent
            color: ZuviTheme.tokens.canvas
        }

        // App bar.
        RowLayout {
            id: appBar
            objectName: "assistant-app-bar"
            x: 8
            width: parent.width - 16
            height: 56
            spacing: 4
            ZuviIconButton {
                objectName: "assistant-desktop-back"
                visible: page.layoutClass !== "compact" && page.canPop
                iconRole: "back"
                tooltip: "返回"
                onClicked: ZuviNavigation.pop(page)
            }
            ZuviIconButton {
                objectName: "assistant-drawer-button"
                visible: page.layoutClass === "compact" || (page.layoutClass === "medium" && !page.canPop)
                iconRole: "quorel_navigation"
                tooltip: "打开导航菜单"
                onClicked: drawer.open()
            }
            ZuviText {
                objectName: "assistant-title"
                visible: page.layoutClass === "wide"
                Layout.fillWidth: true
                text: assistantState.conversationTitle
                textStyle: "titleMedium"
                weight: 700
                maximumLineCount: 1
                wrapMode: Text.NoWrap
            }
            Row {
                visible: page.layoutClass !== "wide"
                Layout.fillWidth: true
                spacing: 8
                PirraLogo { size: 34; monochrome: true; anchors.verticalCenter: parent.verticalCenter }
                ZuviText {
                    text: "Pirra"
                    textStyle: "titleMedium"
                    weight: 900
                    wrapMode: Text.NoWrap
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            Row {
                objectName: "assistant-branch-switcher"
                visible: assistantState.branchCount > 1
                Accessible.role: Accessible.Grouping
                Accessible.name: "对话分支 " + (assistantState.branchIndex + 1) + "，共 " + assistantState.branchCount + " 个"
                ZuviIconButton {
                    objectName: "assistant-previous-branch"
                    iconRole: "previous"
                    iconSize: 18
                    tooltip: "上一个分支"
                    enabled: assistantState.branchIndex >= 1
                    onClicked: assistantState.selectBranch(assistantState.branchIndex - 1)
                }
                ZuviText {
                    objectName: "assistant-branch-position"
                    anchors.verticalCenter: parent.verticalCenter
                    text: (assistantState.branchIndex + 1) + "/" + assistantState.branchCount
                    textStyle: "labelMedium"
                    weight: 800
                    color: ZuviTheme.tokens.textSecondary
                    wrapMode: Text.NoWrap
                }
                ZuviIconButton {
                    objectName: "assistant-next-branch"
                    iconRole: "next"
                    iconSize: 18
                    tooltip: "下一个分支"
                    enabled: assistantState.branchIndex + 1 < assistantState.branchCount
                    onClicked: assistantState.selectBranch(assistantState.branchIndex + 1)
                }
            }
            ZuviIconButton {
                objectName: "assistant-desktop-history"
                visible: page.layoutClass === "medium"
                iconRole: "history"
                tooltip: "对话与资源"
                onClicked: drawer.open()
            }
            ZuviText {
                objectName: "assistant-quota"
                visible: assistantState.quotaText.length > 0
                text: assistantState.quotaText
                textStyle: "labelSmall"
                color: ZuviTheme.tokens.textMuted
                wrapMode: Text.NoWrap
            }
            ZuviIconButton {
                objectName: "assistant-new-conversation"
                iconRole: "new_chat"
                tooltip: "新对话"
                enabled: !assistantState.loading
                onClicked: assistantState.startNewConversation()
            }
        }

        Row {
            anchors.top: appBar.bottom
            anchors.bottom: parent.bottom
            width: parent.width

            Rectangle {
                objectName: "assistant-desktop-history-pane"
                visible: page.layoutClass === "wide"
                width: visible ? 316 : 0
                height: parent.height
                color: ZuviTheme.tokens.surface
                AssistantHistoryPanel {
                    anchors.fill: parent
                    anchors.rightMargin: 1
                    pageState: assistantState
                    showStudyShortcut: page.windowWidth >= 1100
                    onMemoriesRequested: memoriesSheet.open()
                    onLibraryRequested: librarySheet.openFor(false)
                    onStudyHistoryRequested: studySheet.open()
                }
                Rectangle { anchors.right: parent.right; width: 1; height: parent.height; color: ZuviTheme.tokens.border }
            }

            Item {
                id: body
                width: parent.width - (page.layoutClass === "wide" ? 316 : 0)
                height: parent.height

                ZuviLoadingState {
                    objectName: "assistant-loading"
                    visible: assistantState.loading
                    anchors.centerIn: parent
                    message: "正在唤醒Pirra"
                }

                ColumnLayout {
                    visible: !assistantState.loading
                    width: Math.min(980, body.width)
                    height: body.height
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 0

                    Rectangle {
                        objectName: "assistant-error-banner"
                        visible: assistantState.errorMessage.length > 0
                        Layout.fillWidth: true
                        implicitHeight: bannerRow.implicitHeight + 12
                        color: ZuviTheme.tokens.dangerContainer
                        RowLayout {
                            id: bannerRow
                            x: 16
                            y: 6
                            width: parent.width - 24
                            ZuviText {
                                objectName: "assistant-error-text"
                                Layout.fillWidth: true
                                text: assistantState.errorMessage
                                color: ZuviTheme.tokens.dangerText
                                textStyle: "bodyMedium"
                            }
                            ZuviIconButton {
                                iconRole: "close"
                                tooltip: "关闭"
                                onClicked: assistantState.clearError()
                            }
                        }
                    }

                    Item {
                        Layout.fillWidth: true
                        Layout.fillHeight: true

                        Flickable {
                            objectName: "assistant-empty-state"
                            visible: assistantState.showEmptyState
                            anchors.fill: parent
                            contentHeight: emptyColumn.implicitHeight + 48
                            clip: true
                            Column {
                                id: emptyColumn
                                y: 48
                                width: parent.width
                                spacing: 16
                                PirraLogo { size: 76; monochrome: true; anchors.horizontalCenter: parent.horizontalCenter }
                                ZuviText {
                                    width: parent.width
                                    horizontalAlignment: Text.AlignHCenter
                                    text: "今天想做什么？"
                                    textStyle: "titleLarge"
                                    weight: 900
                                }
                                Flow {
                                    width: Math.min(parent.width - 32, 560)
                                    anchors.horizontalCenter: parent.horizontalCenter
                                    spacing: 8
                                    Repeater {
                                        model: ["安排我今天的课程和 DDL", "帮我写一封课程邮件", "查看 Quorel 最近作业", "我现在在哪里？"]
                                        delegate: AssistantButton {
                                            required property string modelData
                                            required property int index
                                            objectName: "assistant-starter-" + index
                                            variant: "outlined"
                                            text: modelData
                                            onClicked: {
                                                composer.input.text = modelData
                                                composer.input.cursorPosition = modelData.length
                                            }
                                        }
                                    }
                                }
                            }
                        }

                        ListView {
                            id: conversationList
                            objectName: "assistant-conversation"
                            visible: !assistantState.showEmptyState
                            anchors.fill: parent
                            clip: true
                            model: assistantState.messages
                            reuseItems: true
                            cacheBuffer: 800
                            delegate: AssistantMessageRow {
                                pageState: assistantState
                                turnInFlight: assistantState.sendingCurrent
                                onEditRequested: (index, content) => editSheet.openFor(index, content)
                                onMemoryEditRequested: (index, suggestion, content) =>
                                    memoryEditor.openFor("suggestion", index, suggestion, "", content)
                            }
                            footer: Item {
                                width: conversationList.width
                                height: assistantState.sendingCurrent ? thinking.implicitHeight + 24 : 8
                                AssistantActivityDisclosure {
                                    id: thinking
                                    objectName: "assistant-thinking-row"
                                    visible: assistantState.sendingCurrent
                                    x: 16
                                    y: 12
                                    width: parent.width - 32
                                    live: true
                                    activities: assistantState.pendingActivities
                                }
                            }
                        }
                    }

                    AssistantComposer {
                        id: composer
                        Layout.fillWidth: true
                        pageState: assistantState
                        onSourcesRequested: sourceSheet.open()
                    }
                }
            }
        }
    }

    C.Drawer {
        id: drawer
        objectName: "assistant-history-drawer"
        width: 310
        height: page.height
        edge: Qt.LeftEdge
        interactive: page.layoutClass !== "wide"
        background: Rectangle { ZuviTheme.theme: page.pageTheme; color: ZuviTheme.tokens.surface }
        AssistantHistoryPanel {
            anchors.fill: parent
            ZuviTheme.theme: page.pageTheme
            pageState: assistantState
            showStudyShortcut: page.windowWidth >= 1100
            onMemoriesRequested: memoriesSheet.open()
            onLibraryRequested: librarySheet.openFor(false)
            onStudyHistoryRequested: studySheet.open()
        }
    }

    // The page's sheets open on the shared adaptive modal over the themed
    // body, so they take its monochrome theme. What a sheet is opened for
    // lives here; each opening builds the sheet anew.
    function openSheet(component, maxHeight, width, label, key) {
        return ZuviAdaptiveModal.open(component, themed, maxHeight, width, label, {contentKey: key})
    }

    // Editing a user message branches the conversation from it.
    QtObject {
        id: editSheet
        property int messageIndex: -1
        property string content
        function openFor(index, text) {
            messageIndex = index
            content = text
            page.openSheet(editSheetComponent, 520, 620, "编辑消息", "assistant-edit-message-modal")
        }
    }
    Component {
        id: editSheetComponent
        ZuviModalFrame {
            id: frame
            property int messageIndex: -1
            ZuviTheme.theme: page.pageTheme
            title: "编辑消息"
            iconRole: "edit"
            implicitHeight: 520
            Component.onCompleted: messageIndex = editSheet.messageIndex
            onActiveFocusChanged: if (activeFocus) editField.forceActiveFocus()
            body: ColumnLayout {
                C.ScrollView {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    ZuviTextArea {
                        id: editField
                        objectName: "assistant-edit-message-field"
                        placeholderText: "消息"
                        placeholderTextColor: ZuviTheme.tokens.textMuted
                        textFormat: TextEdit.PlainText
                        wrapMode: TextEdit.Wrap
                        color: ZuviTheme.tokens.textPrimary
                        Component.onCompleted: { text = editSheet.content; cursorPosition = length }
                    }
                }
                TextLengthLimiter { target: editField; maximumLength: 4000 }
                AssistantButton {
                    Layout.alignment: Qt.AlignRight
                    objectName: "assistant-edit-message-send"
                    variant: "filled"
                    text: "从这里发送"
                    onClicked: {
                        if (editField.text.trim().length === 0)
                            return
                        assistantState.editMessage(frame.messageIndex, editField.text)
                        ZuviAdaptiveModal.close(frame)
                    }
                }
            }
        }
    }

    QtObject {
        id: sourceSheet
        function open() {
            page.openSheet(sourceSheetComponent, 220, 520, "添加到对话", "assistant-attachment-source-modal")
        }
    }
    Component {
        id: sourceSheetComponent
        ZuviModalFrame {
            id: frame
            ZuviTheme.theme: page.pageTheme
            title: "添加到对话"
            iconRole: "add"
            body: RowLayout {
                Repeater {
                    model: [["resource", "资源库", "library"], ["camera", "相机", "camera"], ["photos", "照片", "photo"],
                            ["files", "文件", "file"]]
                    delegate: T.AbstractButton {
                        id: abstractButtonDelegate
                        required property var modelData
                        objectName: "assistant-attachment-source-" + modelData[0]
                        Layout.fillWidth: true
                        implicitHeight: 84
                        Accessible.role: Accessible.Button
                        Accessible.name: modelData[1]
                        contentItem: Column {
                            spacing: 6
                            Rectangle {
                                width: 48; height: 48; radius: 24
                                anchors.horizontalCenter: parent.horizontalCenter
                                color: ZuviTheme.tokens.surfaceMuted
                                ZuviIcon { anchors.centerIn: parent; role: abstractButtonDelegate.modelData[2]; size: 22 }
                            }
                            ZuviText {
                                anchors.horizontalCenter: parent.horizontalCenter
                                text: abstractButtonDelegate.modelData[1]
                                textStyle: "labelMedium"
                                wrapMode: Text.NoWrap
                            }
                        }
                        onClicked: {
                            const source = abstractButtonDelegate.modelData[0]
                            ZuviAdaptiveModal.close(frame)
                            if (source === "files") assistantState.pickFiles()
                            else if (source === "photos") assistantState.pickPhotos()
                            else if (source === "camera") assistantState.pickCamera()
                            else librarySheet.openFor(true)
                        }
                    }
                }
            }
        }
    }

    QtObject {
        id: memoriesSheet
        function open() {
            page.openSheet(memoriesSheetComponent, 660, 680, "记忆", "assistant-memory-modal")
        }
    }
    Component {
        id: memoriesSheetComponent
        ZuviModalFrame {
            ZuviTheme.theme: page.pageTheme
            title: "记忆"
            iconRole: "memory"
            implicitHeight: 660
            bodyInset: 0
            headerActions: [
                Rectangle {
                    objectName: "assistant-memory-sync-badge"
                    readonly property string syncState: assistantState.memorySyncState
                    readonly property string label: syncState === "failing" ? "等待同步"
                                                  : syncState === "syncing" ? "同步中" : "已同步"
                    height: 24
                    width: badgeRow.implicitWidth + 16
                    radius: 10
                    y: 8
                    color: syncState === "failing" ? ZuviTheme.tokens.warningContainer
                         : syncState === "syncing" ? Qt.rgba(ZuviTheme.tokens.brand.r, ZuviTheme.tokens.brand.g,
                                                             ZuviTheme.tokens.brand.b, 0.1)
                         : ZuviTheme.tokens.successContainer
                    Accessible.role: Accessible.StaticText
                    Accessible.name: "记忆" + label
                    Row {
                        id: badgeRow
                        anchors.centerIn: parent
                        spacing: 4
                        readonly property color tint: parent.syncState === "failing" ? ZuviTheme.tokens.warning
                                                    : parent.syncState === "syncing" ? ZuviTheme.tokens.brand
                                                    : ZuviTheme.tokens.success
                        ZuviIcon { role: parent.parent.syncState === "synced" ? "check" : "sync"; size: 13; color: badgeRow.tint }
                        ZuviText {
                            text: badgeRow.parent.label
                            textStyle: "labelSmall"
                            weight: 700
                            color: badgeRow.tint
                            wrapMode: Text.NoWrap
                        }
                    }
                },
                Item { width: 6; height: 1 },
                ZuviModalActionButton {
                    objectName: "assistant-memory-add"
                    label: "添加记忆"
                    iconRole: "add"
                    trigger: assistantState.canAddMemory ? () => memoryEditor.openFor("add", -1, -1, "", "") : null
                }
            ]
            body: Item {
                ZuviIcon {
                    visible: assistantState.memories.length === 0
                    anchors.centerIn: parent
                    role: "memory"
                    size: 34
                    color: ZuviTheme.tokens.textMuted
                }
                ListView {
                    anchors.fill: parent
                    anchors.topMargin: 8
                    anchors.bottomMargin: 8
                    clip: true
                    model: assistantState.memories
                    delegate: Column {
                        id: columnDelegate
                        required property var modelData
                        required property int index
                        width: ListView.view.width
                        Rectangle { visible: columnDelegate.index > 0; width: parent.width; height: 1; color: ZuviTheme.tokens.border }
                        RowLayout {
                            objectName: "assistant-memory-" + columnDelegate.modelData.id
                            width: parent.width
                            TextEdit {
                                objectName: "assistant-memory-text"
                                Layout.fillWidth: true
                                Layout.margins: 12
                                readOnly: true
                                selectByMouse: true
                                textFormat: TextEdit.PlainText
                                wrapMode: TextEdit.Wrap
                                text: columnDelegate.modelData.content
                                font.family: ZuviFonts.textFamily
                                font.pixelSize: 14
                                color: ZuviTheme.tokens.textPrimary
                            }
                            ZuviIconButton {
                                iconRole: "edit"; iconSize: 18; tooltip: "编辑"
                                onClicked: memoryEditor.openFor("edit", -1, -1, columnDelegate.modelData.id, columnDelegate.modelData.content)
                            }
                            ZuviIconButton {
                                iconRole: "delete"; iconSize: 18; tooltip: "删除"
                                onClicked: assistantState.deleteMemory(columnDelegate.modelData.id)
                            }
                        }
                    }
                }
            }
        }
    }

    // Adding, editing and editing a suggestion before saving it.
    QtObject {
        id: memoryEditor
        property string mode: "add"
        property int messageIndex: -1
        property int suggestionIndex: -1
        property string memoryId
        property string content
        function openFor(newMode, message, suggestion, id, text) {
            mode = newMode
            messageIndex = message
            suggestionIndex = suggestion
            memoryId = id
            content = text
            page.openSheet(memoryEditorComponent, 360, 560, text.length === 0 ? "添加记忆" : "编辑记忆",
                           newMode === "suggestion" ? "assistant-memory-suggestion-editor" : "assistant-memory-editor")
        }
    }
    Component {
        id: memoryEditorComponent
        ZuviModalFrame {
            id: frame
            // What the sheet was opened for, copied once: a later opening
            // does not move this one.
            property string mode
            property int messageIndex: -1
            property int suggestionIndex: -1
            property string memoryId
            ZuviTheme.theme: page.pageTheme
            iconRole: "memory"
            implicitHeight: 360
            onActiveFocusChanged: if (activeFocus) memoryField.forceActiveFocus()
            Component.onCompleted: {
                mode = memoryEditor.mode
                messageIndex = memoryEditor.messageIndex
                suggestionIndex = memoryEditor.suggestionIndex
                memoryId = memoryEditor.memoryId
                title = memoryEditor.content.length === 0 ? "添加记忆" : "编辑记忆"
            }
            body: ColumnLayout {
                C.ScrollView {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    ZuviTextArea {
                        id: memoryField
                        objectName: "assistant-memory-field"
                        textFormat: TextEdit.PlainText
                        wrapMode: TextEdit.Wrap
                        color: ZuviTheme.tokens.textPrimary
                        Component.onCompleted: { text = memoryEditor.content; cursorPosition = length }
                    }
                }
                TextLengthLimiter { target: memoryField; maximumLength: 1000 }
                RowLayout {
                    Layout.fillWidth: true
                    ZuviText {
                        Layout.fillWidth: true
                        text: memoryField.length + " / 1000"
                        textStyle: "labelSmall"
                        color: ZuviTheme.tokens.textMuted
                    }
                    AssistantButton {
                        objectName: "assistant-memory-save"
                        variant: "filled"
                        text: "保存"
                        onClicked: {
                            const content = memoryField.text.trim()
                            if (content.length === 0)
                                return
                            if (frame.mode === "add") assistantState.addMemory(content)
                            else if (frame.mode === "edit") assistantState.updateMemory(frame.memoryId, content)
                            else assistantState.saveMemorySuggestion(frame.messageIndex, frame.suggestionIndex, content)
                            ZuviAdaptiveModal.close(frame)
                        }
                    }
                }
            }
        }
    }

    QtObject {
        id: librarySheet
        property bool picking: false
        function openFor(pick) {
            if (!assistantState.hasLibrary) {
                assistantState.reportError("Pirra资源库暂不可用。")
                return
            }
            picking = pick
            page.openSheet(librarySheetComponent, 680, 760, "资源库", "assistant-resource-library-modal")
        }
    }
    Component {
        id: librarySheetComponent
        ZuviModalFrame {
            id: frame
            property bool picking: false
            ZuviTheme.theme: page.pageTheme
            title: "资源库"
            iconRole: "library"
            implicitHeight: 680
            bodyInset: 0
            Component.onCompleted: picking = librarySheet.picking
            headerActions: [
                ZuviText {
                    objectName: "assistant-resource-library-count"
                    rightPadding: 6
                    text: assistantState.libraryItems.length + " 项"
                    textStyle: "labelMedium"
                    wrapMode: Text.NoWrap
                }
            ]
            body: Item {
                ZuviProgressRing { visible: assistantState.libraryLoading; anchors.centerIn: parent }
                Column {
                    visible: !assistantState.libraryLoading && assistantState.libraryItems.length === 0
                    anchors.centerIn: parent
                    spacing: 12
                    ZuviIcon { role: "library"; size: 34; color: ZuviTheme.tokens.textMuted; anchors.horizontalCenter: parent.horizontalCenter }
                    ZuviText {
                        text: assistantState.libraryError.length > 0 ? assistantState.libraryError : "资源库为空"
                        textStyle: "titleSmall"
                        wrapMode: Text.NoWrap
                        anchors.horizontalCenter: parent.horizontalCenter
                    }
                }
                ListView {
                    visible: !assistantState.libraryLoading
                    anchors.fill: parent
                    anchors.topMargin: 8
                    clip: true
                    model: assistantState.libraryItems
                    delegate: T.AbstractButton {
                        id: abstractButtonDelegate2
                        required property var modelData
                        required property int index
                        width: ListView.view.width
                        implicitHeight: 60
                        onClicked: {
                            if (frame.picking) {
                                assistantState.attachResource(abstractButtonDelegate2.index)
                                ZuviAdaptiveModal.close(frame)
                            } else {
                                assistantState.openResource(abstractButtonDelegate2.index)
                            }
                        }
                        contentItem: RowLayout {
                            spacing: 12
                            Rectangle {
                                Layout.leftMargin: 16
                                width: 44; height: 44; radius: 10
                                color: Qt.rgba(ZuviTheme.tokens.brand.r, ZuviTheme.tokens.brand.g, ZuviTheme.tokens.brand.b, 0.1)
                                ZuviIcon { anchors.centerIn: parent; role: "file"; color: ZuviTheme.tokens.brandText }
                            }
                            Column {
                                Layout.fillWidth: true
                                ZuviText { width: parent.width; text: abstractButtonDelegate2.modelData.fileName; maximumLineCount: 1; wrapMode: Text.NoWrap }
                                ZuviText {
                                    width: parent.width
                                    text: abstractButtonDelegate2.modelData.sourceTitle + " · " + abstractButtonDelegate2.modelData.sizeText
                                    textStyle: "labelSmall"
                                    color: ZuviTheme.tokens.textMuted
                                    maximumLineCount: 1
                                    wrapMode: Text.NoWrap
                                }
                            }
                            ZuviIconButton {
                                visible: frame.picking
                                iconRole: "add"
                                tooltip: "添加到对话"
                                onClicked: { assistantState.attachResource(abstractButtonDelegate2.index); ZuviAdaptiveModal.close(frame) }
                            }
                            ZuviIconButton {
                                visible: !frame.picking
                                Layout.rightMargin: 8
                                iconRole: "more"
                                tooltip: "资源操作"
                                onClicked: resourceMenu.popup()
                                C.Menu {
                                    id: resourceMenu
                                    C.MenuItem { text: "打开"; onTriggered: assistantState.openResource(abstractButtonDelegate2.index) }
                                    C.MenuItem { text: "删除"; onTriggered: assistantState.deleteResource(abstractButtonDelegate2.index) }
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    QtObject {
        id: studySheet
        function open() {
            page.openSheet(studySheetComponent, 600, 620, "学业模式", "assistant-study-history-modal")
        }
    }
    Component {
        id: studySheetComponent
        ZuviModalFrame {
            id: frame
            ZuviTheme.theme: page.pageTheme
            title: "学业模式"
            iconRole: "study"
            implicitHeight: 600
            body: Item {
                ZuviText {
                    visible: assistantState.studyDocuments.length === 0
                    anchors.centerIn: parent
                    text: "暂无学业记录"
                    wrapMode: Text.NoWrap
                }
                ListView {
                    anchors.fill: parent
                    clip: true
                    model: assistantState.studyDocuments
                    delegate: T.AbstractButton {
                        id: abstractButtonDelegate3
                        required property var modelData
                        required property int index
                        width: ListView.view.width
                        implicitHeight: 48
                        onClicked: {
                            const chosen = abstractButtonDelegate3.index
                            ZuviAdaptiveModal.close(frame)
                            assistantState.openStudyDocument(chosen)
                        }
                        contentItem: RowLayout {
                            ZuviIcon { role: "study"; size: 18 }
                            ZuviText { Layout.fillWidth: true; text: abstractButtonDelegate3.modelData.title; maximumLineCount: 1; wrapMode: Text.NoWrap }
                            ZuviIcon { role: "next"; size: 18; color: ZuviTheme.tokens.textMuted }
                        }
                    }
                }
            }
        }
    }
}
