import QtQuick
import Velmira.Theme

// A thin line that resizes its neighbours: a drag reports its distance along
// the divider's axis since the last report.
Item {
    id: divider

    property bool vertical: true // a column divider: dragged sideways
    property real thickness: 6
    signal dragged(real delta)

    implicitWidth: vertical ? thickness : 0
    implicitHeight: vertical ? 0 : thickness

    Rectangle {
        anchors.centerIn: parent
        width: divider.vertical ? 1 : parent.width
        height: divider.vertical ? parent.height : 1
        color: ZuviTheme.tokens.border
    }
    MouseArea {
        id: area
        anchors.fill: parent
        cursorShape: divider.vertical ? Qt.SplitHCursor : Qt.SplitVCursor
        property real last: 0
        onPressed: mouse => last = divider.vertical ? mapToItem(null, mouse.x, 0).x : mapToItem(null, 0, mouse.y).y
        onPositionChanged: mouse => {
            const now = divider.vertical ? mapToItem(null, mouse.x, 0).x : mapToItem(null, 0, mouse.y).y
            if (now !== last)
                divider.dragged(now - last)
            last = now
        }
    }
}
