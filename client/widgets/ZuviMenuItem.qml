import QtQuick
import QtQuick.Controls as C
import Velmira.Theme

// A menu entry whose label is always plain text. Entries can carry file
// names, folders or people, and the style's own label reads such text as
// markup (and fetches any image it names).
C.MenuItem {
    id: entry

    implicitHeight: Math.max(ZuviTheme.tokens.controlMinHeight, 40)
    font.family: ZuviFonts.textFamily
    background: Rectangle {
        implicitWidth: 172
        radius: ZuviTheme.tokens.radiusSm
        color: entry.highlighted || entry.visualFocus ? ZuviTheme.tokens.surfaceMuted : "transparent"
    }

    contentItem: ZuviText {
        objectName: "zuviMenuItemText"
        readonly property real indicatorSpace: entry.checkable && entry.indicator ? entry.indicator.width + entry.spacing : 0
        readonly property real arrowSpace: entry.subMenu && entry.arrow ? entry.arrow.width + entry.spacing : 0
        leftPadding: entry.mirrored ? arrowSpace : indicatorSpace
        rightPadding: entry.mirrored ? indicatorSpace : arrowSpace
        text: entry.text
        font.family: entry.font.family
        color: entry.enabled ? ZuviTheme.tokens.textPrimary : ZuviTheme.tokens.textMuted
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.NoWrap
        elide: Text.ElideRight
    }
}
