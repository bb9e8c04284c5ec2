import QtQuick
import QtQuick.Layouts
import Velmira.Theme

// The head card of a section: a brand square with a white icon, a title and
// a subtitle.
ZuviSurfaceCard {
    id: hero

    property string iconRole
    property string title
    property string subtitle

    fillColor: ZuviTheme.tokens.surfaceMuted

    RowLayout {
        spacing: ZuviTheme.tokens.spaceMd
        Rectangle {
            implicitWidth: 48
            implicitHeight: 48
            radius: ZuviTheme.tokens.radiusMd
            color: ZuviTheme.tokens.brand
            ZuviIcon { anchors.centerIn: parent; role: hero.iconRole; color: "white" }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            ZuviText {
                objectName: "quorelHeroTitle"
                Layout.fillWidth: true
                text: hero.title
                textStyle: "titleMedium"
                maximumLineCount: 2
            }
            ZuviText {
                objectName: "quorelHeroSubtitle"
                Layout.fillWidth: true
                text: hero.subtitle
                textStyle: "bodyMedium"
                color: ZuviTheme.tokens.textSecondary
                maximumLineCount: 2
            }
        }
    }
}
