import QtQuick
import Velmira.Theme
import Velmira.Mail

// The round sender avatar drawn from the sender text: a brand mark, a
// department badge or initials.
Item {
    id: avatar

    property string sender
    property real size: 40
    // The screen's portraits (MailAvatarPortraits), or null for the drawn form only.
    property var portraits: null
    readonly property var look: MailScreens.avatar(sender, ZuviTheme.dark)
    readonly property string portraitSource: portraits && portraits.revision >= 0 ? portraits.sourceFor(sender, avatar) : ""

    implicitWidth: size
    implicitHeight: size

    Rectangle {
        objectName: "mail-avatar-fallback"
        anchors.fill: parent
        radius: width / 2
        color: Qt.tint(ZuviTheme.tokens.surface, Qt.alpha(avatar.look.foreground, ZuviTheme.dark ? 0.2 : 0.12))
        border.width: 1
        border.color: Qt.alpha(avatar.look.foreground, 0.28)

        MailIcon {
            objectName: avatar.look.brand !== "" ? "mail-brand-" + avatar.look.brand : ""
            visible: avatar.look.icon !== ""
            anchors.centerIn: parent
            name: avatar.look.icon
            size: 0.49 * avatar.size
            color: avatar.look.foreground
        }
        Text {
            visible: avatar.look.icon === ""
            anchors.centerIn: parent
            text: avatar.look.label
            textFormat: Text.PlainText
            font.family: ZuviFonts.textFamily
            font.pixelSize: 0.34 * avatar.size
            font.weight: 700
            color: avatar.look.foreground
            // The sender's initials: the row or header names the sender.
            Accessible.ignored: true
        }
    }

    // A teacher's portrait, once there is one, over the drawn form.
    Image {
        objectName: "mail-avatar-portrait"
        anchors.fill: parent
        visible: status === Image.Ready
        source: avatar.portraitSource
        sourceSize: Qt.size(96, 96)
        smooth: true
        mipmap: true
    }

    Rectangle {
        objectName: "mail-organization-" + avatar.look.code
        visible: avatar.look.code !== "" && avatar.size >= 28
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.rightMargin: -1
        anchors.bottomMargin: -1
        height: Math.max(0.34 * avatar.size, badgeText.implicitHeight + 2)
        width: Math.max(0.34 * avatar.size, badgeText.implicitWidth + 2 * (avatar.look.code.length < 3 ? 2 : 3))
        radius: height / 2
        color: avatar.look.foreground
        border.width: 1.5
        border.color: ZuviTheme.tokens.surface
        Text {
            id: badgeText
            anchors.centerIn: parent
            text: avatar.look.code
            textFormat: Text.PlainText
            font.family: ZuviFonts.textFamily
            font.pixelSize: (avatar.look.code.length < 4 ? 0.19 : 0.16) * avatar.size
            font.weight: 800
            font.letterSpacing: -0.2
            color: avatar.look.badgeText
            Accessible.ignored: true
        }
    }
}
