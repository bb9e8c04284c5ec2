import QtQuick
import Velmira.Theme
import Velmira.Assistant

// The activities of a turn: collapsed to the last one, expanded to all of
// them; the last row spins while the turn is live.
Item {
    id: disclosure

    property var activities: []
    property bool live: false
    property bool expanded: false
    readonly property var shown: activities.length > 0 ? activities
                                                       : [{label: "Pirra正在处理", completed: false, failed: false}]
    readonly property var visibleRows: expanded ? shown : [shown[shown.length - 1]]

    objectName: "assistant-activity-disclosure"
    implicitHeight: column.implicitHeight
    implicitWidth: column.implicitWidth

    Column {
        id: column
        width: parent.width
        spacing: 4
        Repeater {
            model: disclosure.visibleRows
            delegate: Row {
                id: rowDelegate
                required property var modelData
                required property int index
                readonly property bool active: disclosure.live && index === disclosure.visibleRows.length - 1
                spacing: 8
                Item {
                    width: 18
                    height: 18
                    anchors.verticalCenter: parent.verticalCenter
                    ZuviProgressRing {
                        visible: parent.parent.active
                        anchors.fill: parent
                        strokeWidth: 2
                        color: ZuviTheme.tokens.brandText
                    }
                    ZuviIcon {
                        visible: !parent.parent.active
                        anchors.centerIn: parent
                        size: 18
                        role: rowDelegate.modelData.failed ? "failed" : rowDelegate.modelData.completed ? "check" : "pending"
                        color: rowDelegate.modelData.failed ? ZuviTheme.tokens.warningText
                             : rowDelegate.modelData.completed ? ZuviTheme.tokens.brandText : ZuviTheme.tokens.textMuted
                    }
                }
                ZuviText {
                    text: rowDelegate.modelData.label
                    textStyle: "bodySmall"
                    color: ZuviTheme.tokens.textSecondary
                    wrapMode: Text.NoWrap
                    anchors.verticalCenter: parent.verticalCenter
                }
                ZuviIcon {
                    visible: rowDelegate.index === 0 && disclosure.shown.length >= 2
                    role: disclosure.expanded ? "expand_less" : "expand_more"
                    size: 16
                    color: ZuviTheme.tokens.textMuted
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
        }
    }
    MouseArea {
        anchors.fill: parent
        enabled: disclosure.shown.length >= 2
        cursorShape: enabled ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: disclosure.expanded = !disclosure.expanded
    }
}
