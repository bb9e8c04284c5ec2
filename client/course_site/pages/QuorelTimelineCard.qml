import QtQuick
import QtQuick.Layouts
import Velmira.Theme

// One deadline: time and due hint, the activity icon, the name and the
// activity with its course. A tap opens the activity.
ZuviSurfaceCard {
    id: card

    property var entry
    signal tapped()

    objectName: "quorelTimelineCard"
    // One label (the deadline and its activity) and one value (when it is due).
    Accessible.name: card.entry.name + "，" + card.entry.subtitle
    Accessible.description: card.entry.timeText + "，" + card.entry.dueHint
    padding: ZuviTheme.tokens.spaceMd
    tapAction: () => card.tapped()

    RowLayout {
        spacing: ZuviTheme.tokens.spaceMd
        ColumnLayout {
            Layout.minimumWidth: Math.max(ZuviTheme.tokens.controlMinHeight, 64)
            Layout.minimumHeight: ZuviTheme.tokens.controlMinHeight
            spacing: ZuviTheme.tokens.spaceXs
            ZuviText {
                objectName: "quorelTimelineCardTime"
                Layout.alignment: Qt.AlignRight
                text: card.entry.timeText
                textStyle: "titleSmall"
                color: card.entry.overdue ? ZuviTheme.tokens.dangerText : ZuviTheme.tokens.brandText
                horizontalAlignment: Text.AlignRight
                maximumLineCount: 1
            }
            ZuviStatusBadge {
                objectName: "quorelTimelineCardHint"
                Layout.alignment: Qt.AlignRight
                label: card.entry.dueHint
                kind: card.entry.overdue ? "danger" : "neutral"
                // Read as part of the card's value.
                Accessible.ignored: true
            }
        }
        Rectangle {
            implicitWidth: 1
            implicitHeight: 60
            color: ZuviTheme.tokens.border
        }
        Rectangle {
            implicitWidth: 28
            implicitHeight: 28
            radius: ZuviTheme.tokens.radiusSm
            color: card.entry.iconBackground
            ZuviIcon {
                anchors.centerIn: parent
                role: card.entry.iconRole
                size: 18
                color: card.entry.iconColor
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            ZuviText {
                objectName: "quorelTimelineCardName"
                Layout.fillWidth: true
                text: card.entry.name
                textStyle: "titleSmall"
                maximumLineCount: 2
            }
            ZuviText {
                objectName: "quorelTimelineCardSubtitle"
                Layout.fillWidth: true
                text: card.entry.subtitle
                textStyle: "bodySmall"
                color: ZuviTheme.tokens.textSecondary
                maximumLineCount: 2
            }
        }
        ZuviIcon {
            role: "next"
            color: ZuviTheme.tokens.textMuted
        }
    }
}
