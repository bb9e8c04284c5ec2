import QtQuick
import QtQuick.Templates as T
import Velmira.Theme

// The tooltip of the shared buttons. Its text is always plain: labels can
// carry course names, file names or senders, and a style's default label would
// read those as markup (and fetch any image they name).
T.ToolTip {
    id: tip

    x: parent ? (parent.width - implicitWidth) / 2 : 0
    y: -implicitHeight - 4
    implicitWidth: Math.min(360, contentItem.implicitWidth + leftPadding + rightPadding)
    implicitHeight: contentItem.implicitHeight + topPadding + bottomPadding
    padding: 6
    leftPadding: 8
    rightPadding: 8
    delay: 500
    margins: 6
    closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutsideParent | T.Popup.CloseOnReleaseOutsideParent

    contentItem: ZuviText {
        objectName: "zuviToolTipText"
        text: tip.text
        textStyle: "labelSmall"
        color: ZuviTheme.tokens.surface
        maximumLineCount: 4
    }
    background: Rectangle {
        color: ZuviTheme.tokens.textPrimary
        radius: ZuviTheme.tokens.radiusSm
    }
}
