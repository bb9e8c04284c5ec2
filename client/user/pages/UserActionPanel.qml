import QtQuick
import Velmira.Theme

// Settings tiles on one card, at most 760 wide with 16 pixels of side
// margin, a hairline between neighbours from 56 pixels in to 16 from the end.
Item {
    id: panel

    default property alias tiles: column.data

    implicitHeight: card.implicitHeight

    ZuviSurfaceCard {
        id: card
        width: Math.min(760, panel.width - 32)
        anchors.horizontalCenter: parent.horizontalCenter
        padding: 0
        Column {
            id: column
            width: card.availableWidth
        }
    }

    // Dividers follow the visible tiles.
    Repeater {
        model: column.visibleChildren.length > 1 ? column.visibleChildren.length - 1 : 0
        Rectangle {
            required property int index
            readonly property Item below: column.visibleChildren[index + 1]
            x: card.x + 56
            y: card.y + (below ? below.y : 0)
            width: card.width - 56 - 16
            height: 1
            color: ZuviTheme.tokens.border
        }
    }
}
