import QtQuick
import Velmira.Theme

// A thin line with a sliding bar while something loads.
Item {
    id: line
    implicitHeight: 2
    clip: true
    Rectangle {
        anchors.fill: parent
        color: ZuviTheme.tokens.surfaceMuted
    }
    Rectangle {
        id: bar
        width: line.width / 3
        height: line.height
        color: ZuviTheme.tokens.brand
        NumberAnimation on x {
            running: line.visible
            from: -bar.width
            to: line.width
            duration: 1100
            loops: Animation.Infinite
        }
    }
}
