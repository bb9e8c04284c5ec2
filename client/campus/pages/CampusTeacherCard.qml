import QtQuick
import QtQuick.Layouts
import Velmira.Theme

// One teacher in a grid: portrait, names, title; a tap opens the profile.
ZuviSurfaceCard {
    id: card

    property var teacher: ({})
    signal opened()

    padding: ZuviTheme.tokens.spaceMd
    tapAction: function() { card.opened() }
    Accessible.role: Accessible.Button
    Accessible.name: (teacher.displayName || "") + " " + (teacher.displayTitle || "")

    RowLayout {
        spacing: ZuviTheme.tokens.spaceMd
        TeacherPortrait { size: 64; photoUrl: card.teacher.photoUrl || "" }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            ZuviText {
                Layout.fillWidth: true
                text: card.teacher.displayName || ""
                textStyle: "titleSmall"
                weight: 700
                maximumLineCount: 1
                elide: Text.ElideRight
            }
            ZuviText {
                Layout.fillWidth: true
                visible: text !== ""
                text: card.teacher.englishName || ""
                textStyle: "bodySmall"
                color: ZuviTheme.tokens.textSecondary
                maximumLineCount: 1
                elide: Text.ElideRight
            }
            ZuviText {
                Layout.fillWidth: true
                visible: text !== ""
                text: card.teacher.displayTitle || ""
                textStyle: "bodySmall"
                color: ZuviTheme.tokens.textMuted
                maximumLineCount: 2
                wrapMode: Text.Wrap
                elide: Text.ElideRight
            }
        }
        ZuviIcon { role: "next"; size: 20; color: ZuviTheme.tokens.textMuted }
    }
}
