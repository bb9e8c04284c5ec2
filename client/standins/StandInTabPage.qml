import QtQuick
import Velmira.Theme

// Stand-in for a tab page whose area is not built yet: the shared empty
// panel with the tab's title.
Rectangle {
    id: page

    property string title
    // Inputs the real pages take; the stand-in keeps them only.
    property var session: null
    property var inputs: ({})

    objectName: "standInTabPage-" + title
    color: ZuviTheme.tokens.canvas

    ZuviEmptyState {
        objectName: "standInTabPanel"
        anchors.centerIn: parent
        width: Math.min(parent.width - 2 * ZuviTheme.tokens.spaceLg, 420)
        title: page.title
        subtitle: "此页面即将推出。"
    }
}
