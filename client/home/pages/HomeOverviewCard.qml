import QtQuick
import QtQuick.Templates as T
import Velmira.Theme

// One of the home tab's two overview cards, drawn from the card map the
// page state computes (texts, icon role, accent, whether it can be tapped).
T.AbstractButton {
    id: card

    property var model: ({})
    readonly property var tokens: ZuviTheme.tokens
    readonly property bool tappable: model.tappable === true
    readonly property color accent: model.accent !== undefined ? model.accent : tokens.brand
    // The accent as the card's icon and label draw it.
    readonly property color accentText: tokens.readableText(accent, tokens.surface)

    objectName: model.key || ""
    implicitHeight: Math.max(116, content.implicitHeight + 24)
    enabled: true
    hoverEnabled: tappable
    focusPolicy: tappable ? Qt.StrongFocus : Qt.NoFocus
    Accessible.role: tappable ? Accessible.Button : Accessible.StaticText
    Accessible.name: (model.label || "") + " " + (model.title || "")
    Accessible.description: model.hint || ""
    Keys.onReturnPressed: if (card.tappable) card.clicked()
    Keys.onEnterPressed: if (card.tappable) card.clicked()

    background: Rectangle {
        color: card.tappable && card.pressed ? Qt.tint(card.tokens.surface, Qt.alpha(card.tokens.textPrimary, 0.06))
               : card.tappable && card.hovered ? Qt.tint(card.tokens.surface, Qt.alpha(card.tokens.textPrimary, 0.03))
               : card.tokens.surface
        Rectangle {
            width: 5
            height: parent.height
            color: card.accent
        }
        ZuviFocusRing {
            shown: card.visualFocus
            outset: 0
            cornerRadius: 0
        }
    }

    contentItem: Item {
        Column {
            id: content
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.leftMargin: 5 + 16
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8

            Row {
                width: parent.width
                spacing: 6
                ZuviIcon {
                    id: kindIcon
                    role: card.model.icon || ""
                    size: 18
                    color: card.accentText
                    anchors.verticalCenter: parent.verticalCenter
                }
                ZuviText {
                    id: labelText
                    objectName: (card.model.key || "") + "-label"
                    text: card.model.label || ""
                    textStyle: "labelLarge"
                    weight: Font.Bold
                    color: card.accentText
                    maximumLineCount: 1
                    wrapMode: Text.NoWrap
                    anchors.verticalCenter: parent.verticalCenter
                }
                ZuviText {
                    id: dot
                    text: "·"
                    textStyle: "labelLarge"
                    color: card.tokens.textSecondary
                    anchors.verticalCenter: parent.verticalCenter
                }
                ZuviText {
                    objectName: (card.model.key || "") + "-subtitle"
                    width: Math.max(0, parent.width - kindIcon.width - labelText.width - dot.width
                                    - statusText.implicitWidth - 4 * parent.spacing)
                    text: card.model.subtitle || ""
                    textStyle: "labelLarge"
                    color: card.tokens.textSecondary
                    maximumLineCount: 1
                    wrapMode: Text.NoWrap
                    elide: Text.ElideRight
                    anchors.verticalCenter: parent.verticalCenter
                }
                ZuviText {
                    id: statusText
                    objectName: (card.model.key || "") + "-status"
                    text: card.model.statusText || ""
                    textStyle: "labelLarge"
                    weight: Font.Bold
                    color: card.accentText
                    maximumLineCount: 1
                    wrapMode: Text.NoWrap
                    anchors.verticalCenter: parent.verticalCenter
                }
            }

            ZuviText {
                objectName: (card.model.key || "") + "-title"
                width: parent.width
                text: card.model.title || ""
                textStyle: "titleMedium"
                weight: Font.Bold
                color: card.tokens.textPrimary
                maximumLineCount: 2
            }

            Row {
                width: parent.width
                spacing: 6
                ZuviIcon {
                    role: "clock"
                    size: 16
                    color: card.tokens.textSecondary
                    anchors.verticalCenter: parent.verticalCenter
                }
                ZuviText {
                    objectName: (card.model.key || "") + "-time"
                    width: parent.width - 16 - (chevron.visible ? chevron.width + parent.spacing : 0) - parent.spacing
                    text: card.model.timeText || ""
                    textStyle: "bodyMedium"
                    color: card.tokens.textSecondary
                    maximumLineCount: 1
                    wrapMode: Text.NoWrap
                    anchors.verticalCenter: parent.verticalCenter
                }
                ZuviIcon {
                    id: chevron
                    visible: card.tappable
                    role: "next"
                    size: 18
                    color: card.tokens.textSecondary
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
    }
}
