import QtQuick
import QtQuick.Templates as T
import Velmira.Theme

// The grid of quick-access tiles: four columns from an inner width of 760,
// two below; every tile always enabled.
Rectangle {
    id: panel

    property var pageState: null
    readonly property var tokens: ZuviTheme.tokens
    readonly property real innerWidth: width - 16
    readonly property int columns: pageState ? pageState.quickAccessColumns(innerWidth) : 2
    readonly property real tileWidth: pageState ? pageState.quickAccessTileWidth(innerWidth) : 0

    objectName: "home-quick-access-panel"
    color: tokens.surface
    radius: tokens.radiusMd
    border.color: tokens.border
    implicitHeight: grid.implicitHeight + 16

    Flow {
        id: grid
        objectName: "home-quick-access-grid"
        x: 8
        y: 8
        width: panel.innerWidth
        spacing: 8

        Repeater {
            model: panel.pageState ? panel.pageState.quickActions : []
            delegate: T.AbstractButton {
                id: tile
                required property var modelData
                objectName: modelData.key
                width: panel.tileWidth
                implicitHeight: 96
                hoverEnabled: true
                focusPolicy: Qt.StrongFocus
                Accessible.role: Accessible.Button
                Accessible.name: modelData.label
                onClicked: panel.pageState.openQuickAction(modelData.label)
                Keys.onReturnPressed: clicked()
                Keys.onEnterPressed: clicked()

                background: Rectangle {
                    radius: 10
                    color: tile.modelData.emphasised ? panel.tokens.infoContainer : panel.tokens.surfaceMuted
                    Rectangle {
                        anchors.fill: parent
                        radius: parent.radius
                        color: panel.tokens.textPrimary
                        opacity: tile.pressed ? 0.10 : tile.hovered ? 0.04 : 0
                    }
                    ZuviFocusRing {
                        shown: tile.visualFocus
                        cornerRadius: parent.radius
                    }
                }

                contentItem: Item {
                    Rectangle {
                        id: iconBox
                        x: 12
                        y: 12
                        width: 36
                        height: 36
                        radius: 10
                        color: tile.modelData.emphasised ? panel.tokens.surface : panel.tokens.canvas
                        ZuviIcon {
                            anchors.centerIn: parent
                            role: tile.modelData.icon
                            size: 20
                            color: tile.modelData.emphasised ? panel.tokens.infoText : panel.tokens.brandText
                        }
                    }
                    ZuviIcon {
                        anchors.right: parent.right
                        anchors.rightMargin: 12
                        anchors.verticalCenter: iconBox.verticalCenter
                        role: "home_tile_arrow"
                        size: 16
                        // A thin glyph drawn in the muted colour comes out
                        // lighter than 3:1 on the muted tile.
                        color: panel.tokens.textSecondary
                    }
                    ZuviText {
                        objectName: tile.modelData.key + "-label"
                        x: 12
                        anchors.top: iconBox.bottom
                        anchors.topMargin: 10
                        width: parent.width - 24
                        text: tile.modelData.label
                        textStyle: "labelLarge"
                        weight: Font.Bold
                        color: panel.tokens.textPrimary
                        maximumLineCount: 1
                        wrapMode: Text.NoWrap
                    }
                }
            }
        }
    }
}
