import QtQuick
import QtQuick.Layouts
import Velmira.Theme

// The card behind the loading, error and empty states: a leading element,
// a title, an optional subtitle and an optional action, centred.
ZuviSurfaceCard {
    id: panel

    property Item leading: null
    property string title
    property string subtitle: ""
    property Item action: null

    padding: ZuviTheme.tokens.spaceXl

    ColumnLayout {
        spacing: 0
        ZuviSlot {
            Layout.alignment: Qt.AlignHCenter
            item: panel.leading
        }
        Item { implicitHeight: ZuviTheme.tokens.spaceMd }
        ZuviText {
            objectName: "zuviStatePanelTitle"
            Layout.fillWidth: true
            text: panel.title
            textStyle: "titleSmall"
            horizontalAlignment: Text.AlignHCenter
            maximumLineCount: 2
        }
        Item {
            visible: panel.subtitle !== ""
            implicitHeight: ZuviTheme.tokens.spaceSm
        }
        ZuviText {
            objectName: "zuviStatePanelSubtitle"
            visible: panel.subtitle !== ""
            Layout.fillWidth: true
            text: panel.subtitle
            textStyle: "bodyMedium"
            horizontalAlignment: Text.AlignHCenter
            maximumLineCount: 4
        }
        Item {
            visible: panel.action !== null
            implicitHeight: ZuviTheme.tokens.spaceLg
        }
        ZuviSlot {
            Layout.alignment: Qt.AlignHCenter
            item: panel.action
            minimumWidth: ZuviTheme.tokens.controlMinHeight
            minimumHeight: ZuviTheme.tokens.controlMinHeight
        }
    }
}
