import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmira.Theme

// An inline notice: the kind's colours and icon, the message and an optional
// action.
T.Control {
    id: notice

    property string message
    // "success", "warning", "danger", "info" or "neutral".
    property string kind: "info"
    // An icon role; empty takes the kind's icon.
    property string iconRole: ""
    property Item action: null
    readonly property var statusStyle: ZuviStatus.style(ZuviTheme.tokens, kind)

    padding: ZuviTheme.tokens.spaceMd
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    // A notice is spoken when it appears: a screen reader speaks a
    // notification that starts showing, so a notice shows only once it has
    // its message. (A control's own role is its template's; the background
    // carries the notification.)
    visible: message !== ""

    background: Rectangle {
        objectName: "zuviNoticeBox"
        Accessible.role: Accessible.Notification
        Accessible.name: notice.message
        color: notice.statusStyle.background
        border.width: 1
        border.color: notice.statusStyle.outline
        radius: ZuviTheme.tokens.radiusMd
    }

    contentItem: RowLayout {
        spacing: 0
        ZuviIcon {
            objectName: "zuviNoticeIcon"
            Layout.alignment: Qt.AlignTop
            role: notice.iconRole !== "" ? notice.iconRole : notice.statusStyle.icon
            color: notice.statusStyle.foreground
        }
        Item { implicitWidth: ZuviTheme.tokens.spaceMd }
        ZuviText {
            objectName: "zuviNoticeMessage"
            Layout.fillWidth: true
            Layout.alignment: Qt.AlignTop
            text: notice.message
            textStyle: "bodyMedium"
            color: ZuviTheme.tokens.textPrimary
            maximumLineCount: 4
        }
        Item {
            visible: notice.action !== null
            implicitWidth: ZuviTheme.tokens.spaceSm
        }
        ZuviSlot {
            Layout.alignment: Qt.AlignTop
            item: notice.action
            minimumWidth: ZuviTheme.tokens.controlMinHeight
            minimumHeight: ZuviTheme.tokens.controlMinHeight
        }
    }
}
