import QtQuick
import QtQuick.Controls as C
import Velmira.Theme

// Pull-to-refresh for any Flickable or ListView: lay it over the top edge of
// the list (its width and position are the caller's) and point `target` at
// the list. Pulling the list
// down past `threshold` and letting go emits `refresh()`; while `refreshing`
// a spinner stays at the top. Works for lists of any length (the list must
// allow overshoot at the top: boundsBehavior Flickable.DragOverBounds or
// the default).
Item {
    id: pull

    property Flickable target: null
    property real threshold: 72
    property bool refreshing: false
    readonly property real pulled: target ? Math.max(0, -(target.contentY - target.originY) - target.topMargin) : 0
    property bool armed: false

    signal refresh()

    objectName: "zuviPullToRefresh"
    height: Math.max(pull.refreshing ? 48 : 0, Math.min(pull.pulled, 96))
    z: 10
    clip: true

    Connections {
        target: pull.target
        function onDraggingChanged() {
            if (!pull.target)
                return
            if (pull.target.dragging) {
                pull.armed = false
            } else if (pull.pulled >= pull.threshold && !pull.refreshing) {
                pull.refresh()
            }
        }
        function onContentYChanged() {
            pull.armed = pull.pulled >= pull.threshold
        }
    }

    C.BusyIndicator {
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.verticalCenter: parent.verticalCenter
        width: 28
        height: 28
        visible: pull.refreshing || pull.pulled > 8
        running: pull.refreshing
        opacity: pull.refreshing ? 1 : Math.min(1, pull.pulled / pull.threshold)
    }
}
