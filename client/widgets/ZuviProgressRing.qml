import QtQuick
import Velmira.Theme

// An indeterminate circular progress indicator.
Item {
    id: ring

    property real strokeWidth: 3
    property color color: ZuviTheme.tokens.brandText
    readonly property int turnMs: 1200

    implicitWidth: 28
    implicitHeight: 28
    Accessible.role: Accessible.ProgressBar

    Canvas {
        id: canvas
        anchors.fill: parent
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            ctx.lineWidth = ring.strokeWidth
            ctx.lineCap = "round"
            ctx.strokeStyle = ring.color
            const r = (Math.min(width, height) - ring.strokeWidth) / 2
            ctx.beginPath()
            ctx.arc(width / 2, height / 2, r, 0, Math.PI * 1.5)
            ctx.stroke()
        }
        RotationAnimator on rotation {
            from: 0
            to: 360
            duration: ring.turnMs
            loops: Animation.Infinite
            running: ring.visible
        }
    }
    onColorChanged: canvas.requestPaint()
}
