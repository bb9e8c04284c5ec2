import QtQuick
import QtQuick.Controls as C
import Velmira.Theme

// A menu in the theme's colours: the surface with its outline, rounded
// corners and a soft shadow, the same in the light and the dark theme. Its
// entries are ZuviMenuItems.
C.Menu {
    id: menu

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
