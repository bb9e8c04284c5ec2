import QtQuick
import Velmira.Theme

// The mail page's own snack bar: one plain line at the bottom of the page
// for four seconds; a new message replaces the shown one. Not the window's
// toast.
Rectangle {
    id: bar

    function show(message) {
        label.text = message
        visible = true
        timer.restart()
    }

    objectName: "mail-page-snack-bar"
    visible: false
    z: 100
    anchors.bottom: parent.bottom
    anchors.horizontalCenter: parent.horizontalCenter
    anchors.bottomMargin: ZuviTheme.tokens.spaceLg
    width: Math.min(parent.width - 2 * ZuviTheme.tokens.spaceLg, label.implicitWidth + 2 * ZuviTheme.tokens.spaceLg)
    height: label.implicitHeight + 2 * ZuviTheme.tokens.spaceMd
    radius: 4
    color: "#323232"

    ZuviText {
        id: label
        objectName: "mail-page-snack-bar-text"
        anchors.fill: parent
        anchors.leftMargin: ZuviTheme.tokens.spaceLg
        anchors.rightMargin: ZuviTheme.tokens.spaceLg
        verticalAlignment: Text.AlignVCenter
        textFormat: Text.PlainText
        elide: Text.ElideRight
        color: "#ffffff"
    }
    Timer { id: timer; interval: 4000; onTriggered: bar.visible = false }
}
