import QtQuick
import QtQuick.Layouts
import Velmira.Theme

// One organisation in a list: badge, names, chevron.
ZuviSurfaceCard {
    id: tile

    property var organization: ({})
    property bool selected: false
    signal opened()

    objectName: "campus-directory-organization-" + (organization.id || "")
    padding: ZuviTheme.tokens.spaceMd
    fillColor: selected ? ZuviTheme.tokens.infoContainer : ZuviTheme.tokens.surface
    tapAction: function() { tile.opened() }
    implicitHeight: Math.max(72, implicitContentHeight + topPadding + bottomPadding)
    Accessible.role: Accessible.Button
    Accessible.name: organization.chineseName || ""

    RowLayout {
        spacing: ZuviTheme.tokens.spaceMd
        CampusBadge { size: 44; text: tile.organization.badge || "" }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            ZuviText {
                Layout.fillWidth: true
                text: tile.organization.chineseName || ""
                textStyle: "titleSmall"
                weight: 700
                maximumLineCount: 1
                elide: Text.ElideRight
            }
            ZuviText {
                Layout.fillWidth: true
                visible: text !== ""
                text: tile.organization.englishName || ""
                textStyle: "bodySmall"
                color: ZuviTheme.tokens.textSecondary
                maximumLineCount: 1
                elide: Text.ElideRight
            }
        }
        ZuviIcon { role: "next"; size: 20; color: ZuviTheme.tokens.textMuted }
    }
}
