import QtQuick

// Limits its one child to maximumWidth and places it by `alignment` in the
// space it is given. The child fills the height unless fillHeight is false.
Item {
    id: frame

    default property Item child: null
    property real maximumWidth: Number.POSITIVE_INFINITY
    property int alignment: Qt.AlignTop | Qt.AlignHCenter
    property bool fillHeight: true

    implicitWidth: child ? Math.min(child.implicitWidth, maximumWidth) : 0
    implicitHeight: child ? child.implicitHeight : 0

    onChildChanged: if (child) child.parent = frame

    Binding {
        target: frame.child
        when: frame.child !== null
        property: "width"
        value: Math.min(frame.width, frame.maximumWidth)
    }
    Binding {
        target: frame.child
        when: frame.child !== null && frame.fillHeight
        property: "height"
        value: frame.height
    }
    Binding {
        target: frame.child
        when: frame.child !== null
        property: "x"
        value: !frame.child ? 0
               : (frame.alignment & Qt.AlignLeft) ? 0
               : (frame.alignment & Qt.AlignRight) ? frame.width - frame.child.width
               : (frame.width - frame.child.width) / 2
    }
    Binding {
        target: frame.child
        when: frame.child !== null
        property: "y"
        value: !frame.child ? 0
               : (frame.alignment & Qt.AlignTop) ? 0
               : (frame.alignment & Qt.AlignBottom) ? frame.height - frame.child.height
               : (frame.height - frame.child.height) / 2
    }
}
