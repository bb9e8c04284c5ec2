import QtQuick
import Velmira.Theme

// An organisation's badge: its short name (or first character) on a tinted square.
Rectangle {
    id: badge

    property real size: 44
    property string text

    implicitWidth: size
    implicitHeight: size
    radius: ZuviTheme.tokens.radiusSm
    color: ZuviTheme.tokens.infoContainer
    ZuviText {
        anchors.fill: parent
        anchors.margins: 4
        text: badge.text
        textStyle: "labelLarge"
        weight: 700
        color: ZuviTheme.tokens.infoText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        fontSizeMode: Text.HorizontalFit
        minimumPixelSize: 9
        wrapMode: Text.NoWrap
    }
}
