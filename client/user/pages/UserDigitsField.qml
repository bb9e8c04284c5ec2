import QtQuick
import Velmira.Theme

// A one-line field that takes ASCII digits only, with an optional suffix.
Rectangle {
    id: field

    property alias text: input.text
    property string suffix: ""
    signal accepted()

    implicitHeight: 44
    radius: ZuviTheme.tokens.radiusSm
    color: ZuviTheme.tokens.surface
    border.width: input.activeFocus ? 2 : 1
    border.color: input.activeFocus ? ZuviTheme.tokens.brand : ZuviTheme.tokens.border
    onActiveFocusChanged: if (activeFocus) input.forceActiveFocus()

    TextInput {
        id: input
        objectName: field.objectName + "-text"
        anchors.left: parent.left
        anchors.right: suffixText.left
        anchors.margins: 12
        anchors.verticalCenter: parent.verticalCenter
        focus: true
        font.pixelSize: 16
        font.family: ZuviFonts.textFamily
        color: ZuviTheme.tokens.textPrimary
        inputMethodHints: Qt.ImhDigitsOnly
        validator: RegularExpressionValidator { regularExpression: /[0-9]{0,4}/ }
        onAccepted: field.accepted()
    }
    ZuviText {
        id: suffixText
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        text: field.suffix
        color: ZuviTheme.tokens.textMuted
    }
}
