import QtQuick
import Velmira.Theme

// Pull-to-refresh for a vertical Flickable: dragging the content down past
// its top by more than `threshold` and letting go calls `refresh`, and the
// indicator spins at the top until what `refresh` returned has ended (a
// QCoro task or anything else with then(); a plain value ends at once).
// Place it over the Flickable (anchors.fill) and hand it in as `target`. The
// target is made to accept the pull even when its content is shorter than
// its height.
Item {
    id: pull

    property Flickable target: null
    // Called with no arguments; may return a task to wait for.
    property var refresh: null
    property real threshold: 72
    property color color: ZuviTheme.tokens.brandText
    property color backgroundColor: ZuviTheme.tokens.surface
    property real strokeWidth: 2.5
    readonly property bool refreshing: d.refreshing
    // How far the content is pulled below its top, 0 when it is not.
    readonly property real pullDistance: target ? Math.max(0, target.originY - target.topMargin - target.contentY) : 0
    readonly property bool armed: d.armed

    signal refreshStarted()
    signal refreshFinished()

    // Starts a refresh as a release past the threshold does; ignored while
    // one runs.
    function trigger() {
        if (d.refreshing)
            return
        d.refreshing = true
        d.armed = false
        pull.refreshStarted()
        let result = null
        try {
            result = pull.refresh ? pull.refresh() : null
        } catch (error) {
            result = null
        }
        if (result && typeof result.then === "function") {
            result.then(() => d.finish(), () => d.finish())
        } else {
            d.finish()
        }
    }

    enabled: target !== null
    z: 10

    QtObject {
        id: d
        property bool refreshing: false
        property bool armed: false

        function finish() {
            if (!d.refreshing)
                return
            d.refreshing = false
            pull.refreshFinished()
        }
    }

    Binding {
        when: pull.target !== null
        target: pull.target
        property: "boundsBehavior"
        value: Flickable.DragOverBounds
    }
    Binding {
        when: pull.target !== null
        target: pull.target
        property: "flickableDirection"
        value: Flickable.VerticalFlick
    }

    Connections {
        target: pull.target
        function onContentYChanged() {
            if (pull.target.dragging && !d.refreshing)
                d.armed = pull.pullDistance >= pull.threshold
        }
        function onDraggingChanged() {
            if (pull.target.dragging)
                return
            if (d.armed)
                pull.trigger()
            d.armed = false
        }
    }

    Rectangle {
        id: indicator
        objectName: "zuvi-pull-to-refresh-indicator"
        readonly property real shown: d.refreshing ? 1 : Math.min(1, pull.pullDistance / pull.threshold)
        visible: d.refreshing || pull.pullDistance > 0
        width: 40
        height: 40
        radius: 20
        anchors.horizontalCenter: parent.horizontalCenter
        y: d.refreshing ? 12 : Math.min(pull.pullDistance, pull.threshold) - height + 12 * shown
        color: pull.backgroundColor
        border.width: 1
        border.color: ZuviTheme.tokens.border
        opacity: shown
        Accessible.role: Accessible.ProgressBar
        Accessible.name: d.refreshing ? "正在刷新" : "下拉刷新"

        ZuviProgressRing {
            anchors.centerIn: parent
            width: 24
            height: 24
            color: pull.color
            strokeWidth: pull.strokeWidth
            visible: d.refreshing
        }
        ZuviIcon {
            anchors.centerIn: parent
            visible: !d.refreshing
            role: "refresh"
            size: 20
            color: pull.color
            rotation: indicator.shown * 270
        }
    }
}
