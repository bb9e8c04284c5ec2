import QtQuick

// Hosts an item handed in through a property (an action, a badge), at least
// minimumWidth by minimumHeight and aligned inside that box.
Item {
    id: slot

    property Item item: null
    property real minimumWidth: 0
    property real minimumHeight: 0
    property int horizontalAlignment: Qt.AlignHCenter
    property Item _previous: null

    visible: item !== null
    implicitWidth: item ? Math.max(minimumWidth, item.implicitWidth) : 0
    implicitHeight: item ? Math.max(minimumHeight, item.implicitHeight) : 0

    onItemChanged: {
        if (_previous && _previous !== item && _previous.parent === slot)
            _previous.parent = null
        _previous = item
        if (item)
            item.parent = slot
    }
    Component.onCompleted: if (item) item.parent = slot

    Binding {
        target: slot.item
        when: slot.item !== null
        property: "x"
        value: slot.item
               ? (slot.horizontalAlignment === Qt.AlignRight ? slot.width - slot.item.width
                  : slot.horizontalAlignment === Qt.AlignLeft ? 0 : (slot.width - slot.item.width) / 2)
               : 0
    }
    Binding {
        target: slot.item
        when: slot.item !== null
        property: "y"
        value: slot.item ? (slot.height - slot.item.height) / 2 : 0
    }
}
