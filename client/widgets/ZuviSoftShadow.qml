import QtQuick

// A soft drop shadow behind a rounded box, drawn as stacked translucent
// rounded rectangles (Qt Quick here has no blur effect).
Item {
    id: shadow

    property color color: "black"
    property real shadowOpacity: 0.16
    property real offsetX: 0
    property real offsetY: 10
    property real blurRadius: 28
    property real radius: 0
    readonly property int layers: 8

    Repeater {
        model: shadow.layers
        Rectangle {
            readonly property real spread: shadow.blurRadius / 2 * (index + 1) / shadow.layers
            x: shadow.offsetX - spread
            y: shadow.offsetY - spread
            width: shadow.width + 2 * spread
            height: shadow.height + 2 * spread
            radius: shadow.radius + spread
            color: shadow.color
            opacity: shadow.shadowOpacity / shadow.layers
        }
    }
}
