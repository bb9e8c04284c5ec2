import QtQuick
import QtQuick.Layouts
import Velmira.Theme

// One toast. ZuviToast creates it in the window's top layer, places it and
// asks it to dismiss itself; the card animates in and out and reports
// `dismissed` once it has gone.
Item {
    id: card

    property string message
    property string kind: "info"
    property bool animated: true
    property bool dismissing: false
    property real shown: 0
    readonly property var statusStyle: ZuviStatus.style(ZuviTheme.tokens, kind)
    // Which of the toast's places it takes; ZuviToast picks one that covers
    // no control.
    property int placeIndex: 0
    readonly property rect place: ZuviToast.placementAt(placeIndex, parent ? parent.width : 0,
                                                        parent ? parent.height : 0, box.implicitHeight)
    readonly property int enterMs: 220
    readonly property int exitMs: 150

    signal dismissed()

    function dismiss() {
        if (dismissing)
            return
        dismissing = true
        enter.stop()
        if (animated) {
            exit.start()
        } else {
            shown = 0
            dismissed()
        }
    }

    x: place.x
    y: place.y
    width: place.width
    height: box.implicitHeight
    opacity: shown
    transform: Translate { y: -0.32 * card.height * (1 - card.shown) }

    Component.onCompleted: {
        box.visible = true
        if (animated)
            enter.start()
        else
            shown = 1
    }

    NumberAnimation {
        id: enter
        target: card
        property: "shown"
        from: 0
        to: 1
        duration: card.enterMs
        easing.type: Easing.OutCubic
    }
    NumberAnimation {
        id: exit
        target: card
        property: "shown"
        to: 0
        duration: card.exitMs
        // Leaves on the entry curve played backwards: slow first, then fast.
        easing.type: Easing.InCubic
        onFinished: card.dismissed()
    }

    ZuviSoftShadow {
        anchors.fill: box
        radius: ZuviTheme.tokens.radiusMd
        shadowOpacity: 0.16
        offsetY: 10
        blurRadius: 28
    }

    Rectangle {
        id: box
        objectName: "zuvi-notice"
        width: parent.width
        implicitHeight: Math.max(stripe.minimumHeight, messageText.implicitHeight + 2 * messageText.verticalInset)
        height: implicitHeight
        color: ZuviTheme.tokens.surface
        radius: ZuviTheme.tokens.radiusMd
        clip: true
        // Spoken as it appears: a screen reader speaks a notification that
        // starts showing, and an item made visible does not start; so the
        // box shows once the card is in its layer.
        visible: false
        Accessible.role: Accessible.Notification
        Accessible.name: card.message

        RowLayout {
            anchors.fill: parent
            spacing: 0

            // The clip is rectangular; the stripe rounds its own outer
            // corners so it stays inside the card's shape.
            Item {
                id: stripe
                objectName: "zuviNoticeStripe"
                readonly property real minimumHeight: 64
                Layout.fillHeight: true
                implicitWidth: 4
                clip: true
                Rectangle {
                    width: parent.width + radius
                    height: parent.height
                    radius: box.radius
                    color: card.statusStyle.foreground
                }
            }
            Item { implicitWidth: 14 }
            Rectangle {
                objectName: "zuviNoticeBadge"
                implicitWidth: 32
                implicitHeight: 32
                radius: 16
                color: card.statusStyle.background
                ZuviIcon {
                    objectName: "zuviNoticeKindIcon"
                    anchors.centerIn: parent
                    role: card.statusStyle.icon
                    size: 17
                    color: card.statusStyle.foreground
                }
            }
            ZuviText {
                id: messageText
                objectName: "zuviNoticeText"
                readonly property real horizontalInset: 12
                readonly property real verticalInset: 14
                Layout.fillWidth: true
                Layout.leftMargin: horizontalInset
                Layout.rightMargin: horizontalInset
                Layout.topMargin: verticalInset
                Layout.bottomMargin: verticalInset
                text: card.message
                textStyle: "bodyMedium"
                weight: 600
                color: ZuviTheme.tokens.textPrimary
                maximumLineCount: 3
            }
            ZuviIconButton {
                objectName: "zuviNoticeClose"
                iconRole: "close"
                iconSize: 16
                tooltip: "关闭通知"
                onClicked: card.dismiss()
            }
            Item { implicitWidth: 4 }
        }

        // The outline lies over the content, the stripe included.
        Rectangle {
            anchors.fill: parent
            color: "transparent"
            radius: box.radius
            border.width: 1
            border.color: ZuviTheme.tokens.border
        }
    }
}
