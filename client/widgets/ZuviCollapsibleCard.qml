import QtQuick
import QtQuick.Layouts
import Velmira.Theme

// A header that opens and closes the content below it: a title (and an
// optional subtitle and leading icon) with a turning chevron. `expanded`
// starts as given; each tap flips it and reports the new state through
// `toggled`. `flat` drops the card's fill and outline (for navigation groups).
Item {
    id: card

    property string title
    property string subtitle
    property int titleMaximumLines: 2
    property string iconRole
    property color iconColor: ZuviTheme.tokens.textSecondary
    property bool expanded: false
    property bool flat: false
    property real headerMinimumHeight: ZuviTheme.tokens.controlMinHeight
    property real horizontalPadding: ZuviTheme.tokens.spaceLg
    default property alias content: body.data

    signal toggled(bool expanded)

    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight

    Rectangle {
        anchors.fill: parent
        visible: !card.flat
        color: ZuviTheme.tokens.surface
        radius: ZuviTheme.tokens.radiusMd
        border.width: 1
        border.color: ZuviTheme.tokens.border
    }

    ColumnLayout {
        id: column
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 0

        Item {
            id: header
            objectName: "zuviCollapsibleHeader"
            Layout.fillWidth: true
            implicitHeight: Math.max(card.headerMinimumHeight, headerRow.implicitHeight + 2 * ZuviTheme.tokens.spaceSm)
            Accessible.role: Accessible.Button
            Accessible.name: card.title
            Accessible.onPressAction: headerArea.clicked(null)
            activeFocusOnTab: true
            Keys.onPressed: (event) => {
                if (!event.isAutoRepeat
                    && (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter)) {
                    event.accepted = true
                    headerArea.clicked(null)
                }
            }
            ZuviFocusRing {
                shown: header.activeFocus
                cornerRadius: card.flat ? ZuviTheme.tokens.radiusSm : ZuviTheme.tokens.radiusMd
                outset: 0
            }

            Rectangle {
                anchors.fill: parent
                radius: card.flat ? ZuviTheme.tokens.radiusSm : ZuviTheme.tokens.radiusMd
                color: ZuviTheme.tokens.textPrimary
                opacity: headerArea.pressed ? 0.08 : headerArea.containsMouse ? 0.04 : 0
            }
            RowLayout {
                id: headerRow
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                anchors.leftMargin: card.horizontalPadding
                anchors.rightMargin: card.horizontalPadding
                spacing: ZuviTheme.tokens.spaceMd
                ZuviIcon {
                    visible: card.iconRole !== ""
                    role: card.iconRole
                    color: card.iconColor
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    ZuviText {
                        objectName: "zuviCollapsibleTitle"
                        Layout.fillWidth: true
                        text: card.title
                        textStyle: "titleSmall"
                        maximumLineCount: card.titleMaximumLines
                    }
                    ZuviText {
                        Layout.fillWidth: true
                        visible: card.subtitle !== ""
                        text: card.subtitle
                        textStyle: "bodySmall"
                        color: ZuviTheme.tokens.textSecondary
                        maximumLineCount: 1
                        wrapMode: Text.NoWrap
                    }
                }
                ZuviIcon {
                    role: "expand_more"
                    color: ZuviTheme.tokens.textSecondary
                    rotation: card.expanded ? 180 : 0
                    // The state it is built with shows at once; taps turn it.
                    Behavior on rotation {
                        enabled: headerArea.tapped
                        NumberAnimation { duration: 150 }
                    }
                }
            }
            MouseArea {
                id: headerArea
                property bool tapped: false
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: {
                    headerArea.tapped = true
                    card.expanded = !card.expanded
                    card.toggled(card.expanded)
                }
            }
        }

        ColumnLayout {
            id: body
            objectName: "zuviCollapsibleBody"
            Layout.fillWidth: true
            visible: card.expanded
            spacing: 0
        }
    }
}
