import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmira.Theme

// A section title on one line, with an optional action at the right.
T.Control {
    id: header

    property string title
    property Item action: null

    topPadding: ZuviTheme.tokens.spaceSm
    bottomPadding: ZuviTheme.tokens.spaceSm
    leftPadding: 0
    rightPadding: 0
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    Accessible.role: Accessible.Heading
    Accessible.name: title

    contentItem: RowLayout {
        spacing: 0
        ZuviText {
            objectName: "zuviSectionHeaderTitle"
            Layout.fillWidth: true
            text: header.title
            textStyle: "titleSmall"
            maximumLineCount: 1
            wrapMode: Text.NoWrap
        }
        Item {
            visible: header.action !== null
            implicitWidth: ZuviTheme.tokens.spaceSm
        }
        ZuviSlot {
            item: header.action
            minimumWidth: ZuviTheme.tokens.controlMinHeight
            minimumHeight: ZuviTheme.tokens.controlMinHeight
            horizontalAlignment: Qt.AlignRight
        }
    }
}
