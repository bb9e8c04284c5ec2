import QtQuick
import Velmira.Theme
import Velmira.Shell

// The rail's brand block: the logo and "ZUVI". From 1100 wide on it is the
// button that expands and collapses the rail; below that it is only a picture.
Item {
    id: toggle

    property bool expanded: false
    property bool expandable: false
    property bool reducedMotion: false
    readonly property color tint: ZuviTheme.dark ? "white" : ZuviTheme.tokens.brand
    signal toggleRequested()

    objectName: toggle.expandable ? "root-side-navigation-brand-toggle" : "root-side-navigation-brand-image"
    width: expandable ? (expanded ? 132 : 44) : 132
    height: 44
    Accessible.role: expandable ? Accessible.Button : Accessible.Graphic
    Accessible.name: expandable ? (expanded ? "收起侧边栏" : "展开侧边栏") : "Zuvi"
    activeFocusOnTab: expandable
    // Narrowed to a picture while it had the keyboard: the focus moves on
    // to the next control rather than staying on something that is none.
    onExpandableChanged: {
        if (expandable || !activeFocus)
            return
        const next = nextItemInFocusChain(true)
        if (next && next !== toggle)
            next.forceActiveFocus(Qt.TabFocusReason)
    }
    Keys.onPressed: (event) => {
        if (toggle.expandable && !event.isAutoRepeat
            && (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter)) {
            event.accepted = true
            toggle.toggleRequested()
        }
    }

    Rectangle {
        anchors.fill: parent
        radius: 10
        color: ZuviTheme.tokens.textPrimary
        opacity: toggle.expandable && mouse.containsMouse ? 0.05 : 0
    }

    Item {
        objectName: "root-side-navigation-brand-content"
        width: 132
        height: 44

        Item {
            objectName: "root-side-navigation-brand-logo"
            width: 44
            height: 44
            TintedSvg {
                anchors.fill: parent
                source: "qrc:/Velmira/Shell/assets/user/user_logo.svg"
                color: toggle.tint
            }
        }
        ZuviText {
            x: 52
            anchors.verticalCenter: parent.verticalCenter
            text: "ZUVI"
            textStyle: "titleMedium"
            weight: Font.Black
            font.letterSpacing: 0.8
            color: toggle.tint
            maximumLineCount: 1
            wrapMode: Text.NoWrap
            opacity: toggle.expanded ? 1 : 0
            Behavior on opacity {
                enabled: !toggle.reducedMotion
                NumberAnimation { duration: 140; easing.type: Easing.OutQuad }
            }
        }
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        enabled: toggle.expandable
        hoverEnabled: true
        cursorShape: toggle.expandable ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: toggle.toggleRequested()
    }
    ZuviFocusRing {
        shown: toggle.expandable && toggle.activeFocus
        cornerRadius: 10
        outset: 0
    }
}
