import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmira.Theme

// A small pill with a label (one line, at most 180 wide) and an optional icon.
T.Control {
    id: badge

    property string label
    property string kind: "neutral"
    property string iconRole: ""
    readonly property var statusStyle: ZuviStatus.style(ZuviTheme.tokens, kind)
    readonly property real minimumHeight: 28
    readonly property real maximumLabelWidth: 180
    readonly property real iconSize: 14

    leftPadding: ZuviTheme.tokens.spaceSm
    rightPadding: ZuviTheme.tokens.spaceSm
    topPadding: ZuviTheme.tokens.spaceXs
    bottomPadding: ZuviTheme.tokens.spaceXs
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: Math.max(minimumHeight, implicitContentHeight + topPadding + bottomPadding)
    Accessible.role: Accessible.StaticText
    Accessible.name: label

    background: Rectangle {
        color: badge.statusStyle.background
        border.width: 1
        border.color: badge.statusStyle.outline
        radius: ZuviTheme.tokens.radiusSm
    }

    contentItem: RowLayout {
        spacing: ZuviTheme.tokens.spaceXs
        ZuviIcon {
            objectName: "zuviStatusBadgeIcon"
            visible: badge.iconRole !== ""
            Layout.alignment: Qt.AlignVCenter
            role: badge.iconRole
            size: badge.iconSize
            color: badge.statusStyle.foreground
        }
        ZuviText {
            id: labelText
            objectName: "zuviStatusBadgeLabel"
            Layout.alignment: Qt.AlignVCenter
            Layout.maximumWidth: badge.maximumLabelWidth
            text: badge.label
            textStyle: "labelSmall"
            weight: 800
            color: badge.statusStyle.foreground
            maximumLineCount: 1
            wrapMode: Text.NoWrap
        }
    }
}
