import QtQuick
import QtQuick.Templates as T
import Velmira.Theme

// A themed card: fill, 1-pixel outline, rounded corners, colour changes
// animated. With a tapAction the whole card is a tap target with an ink
// response; without one the ink surface is there but reacts to nothing.
T.Control {
    id: card

    default property alias child: card.contentItem
    property color fillColor: ZuviTheme.tokens.surface
    property color outlineColor: ZuviTheme.tokens.border
    property real radius: ZuviTheme.tokens.radiusMd
    property var tapAction: null
    readonly property bool tappable: typeof tapAction === "function"
    readonly property int colorAnimationMs: 200

    padding: ZuviTheme.tokens.spaceLg
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    clip: true
    hoverEnabled: tappable
    focusPolicy: tappable ? Qt.StrongFocus : Qt.NoFocus
    Accessible.role: tappable ? Accessible.Button : Accessible.Grouping

    background: Rectangle {
        color: card.fillColor
        radius: card.radius
        border.width: 1
        border.color: card.outlineColor
        Behavior on color { ColorAnimation { duration: card.colorAnimationMs } }
        Behavior on border.color { ColorAnimation { duration: card.colorAnimationMs } }

        Rectangle {
            objectName: "zuviSurfaceCardInk"
            anchors.fill: parent
            radius: parent.radius
            color: ZuviTheme.tokens.textPrimary
            opacity: !card.tappable ? 0 : ink.pressed ? 0.10 : ink.containsMouse ? 0.04 : 0
        }
        MouseArea {
            id: ink
            anchors.fill: parent
            enabled: card.tappable
            hoverEnabled: card.tappable
            cursorShape: card.tappable ? Qt.PointingHandCursor : Qt.ArrowCursor
            onClicked: card.tapAction()
        }
        ZuviFocusRing {
            shown: card.tappable && card.visualFocus
            cornerRadius: card.radius
            outset: 0
        }
    }
    Keys.onPressed: (event) => {
        if (card.tappable && !event.isAutoRepeat
            && (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter)) {
            event.accepted = true
            card.tapAction()
        }
    }
}
