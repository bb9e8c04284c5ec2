import QtQuick
import QtQuick.Controls as C
import Velmira.Theme

// A menu in the theme's colours: the surface with its outline, rounded
// corners and a soft shadow, the same in the light and the dark theme. Its
// entries are ZuviMenuItems.
C.Menu {
    id: menu

    // What had the keyboard focus when the menu opened: it has it again
    // once the menu closes, by Escape or by an entry.
    property Item opener: null
    onAboutToShow: opener = ZuviFocus.current(menu.parent)
    onOpened: {
        if (ZuviFocus.restsOnControl(ZuviFocus.current(menu.parent)))
            return
        for (let i = 0; i < menu.count; ++i) {
            const entry = menu.itemAt(i)
            if (entry && entry.enabled && entry.visible) {
                menu.currentIndex = i
                entry.forceActiveFocus(Qt.TabFocusReason)
                return
            }
        }
    }
    onClosed: {
        ZuviFocus.restoreUnlessTaken(menu.opener)
        opener = null
    }

    padding: 6
    background: Item {
        implicitWidth: 184
        ZuviSoftShadow {
            anchors.fill: parent
            radius: ZuviTheme.tokens.radiusMd
            offsetY: 6
            blurRadius: 18
            shadowOpacity: 0.14
        }
        Rectangle {
            objectName: "zuviMenuSurface"
            anchors.fill: parent
            radius: ZuviTheme.tokens.radiusMd
            color: ZuviTheme.tokens.surface
            border.width: 1
            border.color: ZuviTheme.tokens.border
        }
    }
}
