import QtQuick
import Velmira.Theme
import Velmira.Motion
import Velmira.AvatarStage
import Velmira.User

// The user tab: who is signed in, the avatar and the settings. From 900
// pixels a split view (identity panel left, settings right); narrower a
// single column whose settings can be pulled down to reveal the avatar.
Item {
    id: userPage

    property var session: null
    property var protectionController: null
    property var themeModeController: null
    property var liveActivityController: null
    property var updateController: null
    property var disableAssistant: null
    property var environment: null

    readonly property alias pageState: pageState
    readonly property bool split: pageState.isSplitLayout(width)
    readonly property bool reducedMotion: ZuviReducedMotion.enabled
    readonly property string headerSource: Qt.resolvedUrl("../assets/user/user_header.jpeg")
    readonly property var tokens: ZuviTheme.tokens
    readonly property var avatar: pageState.avatarController

    objectName: "userPage"

    UserPageState {
        id: pageState
        session: userPage.session
        environment: userPage.environment
        Component.onCompleted: setFrameItem(userPage)
    }

    function openAvatarEditor() {
        ZuviAdaptiveModal.open(editor, userPage, 760, 980, "虚拟形象",
                               {showDragHandle: false, bottomSheetBackgroundColor: "transparent",
                                contentKey: "student-avatar-editor-modal", fullHeightSheet: true})
    }

    Component {
        id: editor
        StudentAvatarEditor {
            controller: userPage.avatar
        }
    }

    Rectangle {
        anchors.fill: parent
        color: userPage.tokens.canvas
    }

    component Notices: Column {
        spacing: 8
        ZuviNotice {
            objectName: "user-error-notice"
            visible: pageState.errorMessage.length > 0
            width: Math.min(760, parent.width - 32)
            anchors.horizontalCenter: parent.horizontalCenter
            kind: "danger"
            message: pageState.errorMessage
        }
        ZuviNotice {
            objectName: "user-status-notice"
            visible: pageState.statusMessage.length > 0
            width: Math.min(760, parent.width - 32)
            anchors.horizontalCenter: parent.horizontalCenter
            kind: "info"
            message: pageState.statusMessage
        }
    }

    UserSettingsPages {
        id: settingsPages
        pageState: userPage.pageState
        session: userPage.session
        protectionController: userPage.protectionController
        themeModeController: userPage.themeModeController
        liveActivityController: userPage.liveActivityController
        updateController: userPage.updateController
        disableAssistant: userPage.disableAssistant
    }

    component Settings: UserSettingsPanel {
        pageState: userPage.pageState
        pages: settingsPages
        themeModeController: userPage.themeModeController
    }

    // ---- Split layout ---------------------------------------------------------
    Loader {
        anchors.fill: parent
        active: userPage.split
        sourceComponent: Row {
            objectName: "user-desktop-split-layout"

            Item {
                id: hero
                objectName: "user-desktop-identity-panel"
                width: pageState.heroWidth(userPage.width)
                height: parent.height
                clip: true

                Image {
                    anchors.fill: parent
                    source: userPage.headerSource
                    fillMode: Image.PreserveAspectCrop
                }
                Rectangle {
                    anchors.fill: parent
                    color: Qt.alpha("#0B1724", 0.24)
                }
                UserIdentityCard {
                    id: heroCard
                    x: 24
                    y: 32
                    width: hero.width - 48
                    pageState: userPage.pageState
                    backdropSource: userPage.headerSource
                    coverSize: Qt.size(hero.width, hero.height)
                    coverOffset: Qt.point(x, y)
                    tapAction: () => userPage.avatar.toggleReveal()
                }
                Item {
                    id: avatarArea
                    x: 24
                    y: heroCard.y + heroCard.height + 16
                    width: hero.width - 48
                    height: hero.height - y - 24
                    readonly property bool shown: userPage.avatar.isRevealed
                    StudentAvatarStage {
                        objectName: "user-desktop-avatar-stage"
                        width: parent.width
                        height: parent.height
                        visible: opacity > 0
                        opacity: avatarArea.shown ? 1 : 0
                        y: avatarArea.shown ? 0 : parent.height * 0.08
                        options: userPage.avatar.options
                        editAction: () => userPage.openAvatarEditor()
                        Behavior on opacity {
                            NumberAnimation {
                                duration: userPage.reducedMotion ? 0 : 220
                                easing.type: avatarArea.shown ? Easing.OutCubic : Easing.InCubic
                            }
                        }
                        Behavior on y {
                            NumberAnimation {
                                duration: userPage.reducedMotion ? 0 : 220
                                easing.type: avatarArea.shown ? Easing.OutCubic : Easing.InCubic
                            }
                        }
                    }
                }
            }

            Flickable {
                objectName: "user-desktop-settings-list"
                width: parent.width - hero.width
                height: parent.height
                contentHeight: desktopColumn.implicitHeight + 32 + ZuviAdaptive.floatingButtonRoom
                clip: true
                Column {
                    id: desktopColumn
                    y: 32
                    width: parent.width
                    Notices { id: desktopNotices; width: parent.width }
                    Item {
                        width: 1
                        height: desktopNotices.visibleChildren.length > 0 ? 24 : 8
                    }
                    Settings { width: parent.width }
                }
            }
        }
    }

    // ---- Single column ----------------------------------------------------------
    Loader {
        anchors.fill: parent
        active: !userPage.split
        sourceComponent: Item {
            id: column
            objectName: pageState.isMobileAvatarMode ? "user-mobile-avatar-mode" : "user-mobile-settings-mode"
            readonly property real headerHeight: pageState.headerHeight(userPage.height, pageState.textScale)
            readonly property real distance: Math.max(1, height - headerHeight)
            readonly property real r: pageState.revealProgress
            onDistanceChanged: pageState.revealDistance = distance
            Component.onCompleted: pageState.revealDistance = distance

            // The header picture, growing with the reveal.
            Item {
                objectName: "user-mobile-backdrop"
                width: parent.width
                height: column.distance * column.r + column.headerHeight
                clip: true
                Image {
                    width: parent.width
                    height: column.headerHeight
                    source: userPage.headerSource
                    fillMode: Image.PreserveAspectCrop
                }
                Rectangle {
                    y: column.headerHeight * 0.55
                    width: parent.width
                    height: parent.height - y
                    gradient: Gradient {
                        GradientStop { position: 0; color: Qt.alpha(userPage.tokens.canvas, 0) }
                        GradientStop { position: 0.45; color: Qt.alpha(userPage.tokens.canvas, 0.55 + 0.25 * column.r) }
                        GradientStop { position: 1; color: userPage.tokens.canvas }
                    }
                }
            }

            Flickable {
                id: list
                objectName: "user-mobile-scroll-view"
                visible: !pageState.isMobileAvatarMode
                anchors.fill: parent
                contentHeight: column.headerHeight + surface.height
                boundsBehavior: Flickable.DragAndOvershootBounds
                flickableDirection: Flickable.VerticalFlick
                onMovementStarted: pageState.scrollStarted()
                onContentYChanged: pageState.scrollMoved(contentY)
                onMovementEnded: pageState.scrollEnded()

                Rectangle {
                    id: surface
                    objectName: "user-mobile-settings-surface"
                    y: column.headerHeight + column.distance * column.r - pageState.overscrollOffset
                    width: list.width
                    height: Math.max(column.height - column.headerHeight, mobileColumn.implicitHeight + 18 + 24)
                    color: userPage.tokens.surface
                    Rectangle {
                        width: parent.width
                        height: 1
                        color: userPage.tokens.border
                    }
                    Column {
                        id: mobileColumn
                        y: 18
                        width: parent.width
                        spacing: 18
                        Notices { width: parent.width }
                        Settings { width: parent.width }
                    }
                }
            }

            // The finger's own movement drives the reveal: the list's
            // overshoot lags behind it. Lying above the list, the handler
            // watches the drag without taking it.
            Item {
                anchors.fill: list
                visible: list.visible
                PointHandler {
                    target: null
                    property real lastY: 0
                    onActiveChanged: lastY = point.scenePosition.y
                    onPointChanged: {
                        if (!active)
                            return
                        const y = point.scenePosition.y
                        if (list.dragging)
                            pageState.scrollDragged(list.contentY, y - lastY)
                        lastY = y
                    }
                }
            }

            StudentAvatarStage {
                objectName: "user-mobile-avatar-stage"
                visible: pageState.isMobileAvatarMode
                x: 16
                y: column.headerHeight + 8
                width: parent.width - 32
                height: parent.height - y - 16
                opacity: visible ? 1 : 0
                options: userPage.avatar.options
                editAction: () => userPage.openAvatarEditor()
                Behavior on opacity {
                    NumberAnimation { duration: userPage.reducedMotion ? 0 : 220; easing.type: Easing.OutCubic }
                }
            }

            // Vertical drags in avatar mode: 72 pixels upwards return to the settings.
            DragHandler {
                id: avatarDrag
                enabled: pageState.isMobileAvatarMode
                target: null
                xAxis.enabled: false
                property real lastY: 0
                onActiveChanged: {
                    lastY = 0
                    if (active)
                        pageState.avatarDragStarted()
                    else
                        pageState.avatarDragEnded()
                }
                onTranslationChanged: {
                    pageState.avatarDragMoved(translation.y - lastY)
                    lastY = translation.y
                }
            }

            UserIdentityCard {
                objectName: "user-profile-card"
                width: Math.min(460, parent.width - 32)
                anchors.horizontalCenter: parent.horizontalCenter
                y: 20
                pageState: userPage.pageState
                backdropSource: userPage.headerSource
                coverSize: Qt.size(column.width, column.headerHeight)
                coverOffset: Qt.point(x, y)
                tapAction: () => pageState.setMobileAvatarMode(!pageState.isMobileAvatarMode)
            }
        }
    }
}
