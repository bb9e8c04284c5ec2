import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmira.Theme

// A choice between options shown as joined segments: two by default
// (`firstText`, `secondText`), or `options` ([{text, icon}], icon optional).
// `currentIndex` is the chosen segment; `activated` tells which one the user
// picked.
Item {
    id: choice

    property string firstText
    property string secondText
    property var options: []
    property int currentIndex: 0
    signal activated(int index)

    implicitWidth: row.implicitWidth
    implicitHeight: ZuviTheme.tokens.controlMinHeight

    ButtonGroup { id: group; exclusive: true }

    Rectangle {
        anchors.fill: parent
        radius: ZuviTheme.tokens.radiusSm
        color: "transparent"
        border.width: 1
        border.color: ZuviTheme.tokens.border
    }

    RowLayout {
        id: row
        anchors.fill: parent
        spacing: 0
        Repeater {
            model: choice.options.length > 0 ? choice.options
                                             : [{ text: choice.firstText }, { text: choice.secondText }]
            // Radio buttons: a screen reader reads one choice of several, and
            // the Quick layer takes a control's role from its type.
            delegate: T.RadioButton {
                id: segment
                required property int index
                required property var modelData
                objectName: "zuviSegment" + index
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredWidth: 1
                implicitWidth: label.implicitWidth + 2 * ZuviTheme.tokens.spaceLg
                implicitHeight: ZuviTheme.tokens.controlMinHeight
                checkable: true
                checked: choice.currentIndex === index
                ButtonGroup.group: group
                text: modelData.text
                hoverEnabled: true
                focusPolicy: Qt.StrongFocus
                Accessible.role: Accessible.RadioButton
                Accessible.name: text
                Accessible.checked: checked
                onClicked: {
                    choice.currentIndex = index
                    choice.activated(index)
                }
                Keys.onReturnPressed: segment.clicked()
                Keys.onEnterPressed: segment.clicked()
                background: Rectangle {
                    radius: ZuviTheme.tokens.radiusSm
                    color: segment.checked ? Qt.rgba(ZuviTheme.tokens.brand.r, ZuviTheme.tokens.brand.g,
                                                     ZuviTheme.tokens.brand.b, 0.14)
                                           : segment.hovered ? ZuviTheme.tokens.surfaceMuted : "transparent"
                    border.width: segment.checked ? 1 : 0
                    border.color: ZuviTheme.tokens.brand
                    ZuviFocusRing {
                        shown: segment.visualFocus
                        cornerRadius: parent.radius
                        outset: 0
                    }
                }
                contentItem: Item {
                    implicitWidth: label.implicitWidth
                    implicitHeight: label.implicitHeight
                    Row {
                        anchors.centerIn: parent
                        spacing: ZuviTheme.tokens.spaceSm
                        ZuviIcon {
                            visible: !!segment.modelData.icon
                            role: segment.modelData.icon || ""
                            size: 18
                            color: label.color
                            anchors.verticalCenter: parent.verticalCenter
                        }
                        ZuviText {
                            id: label
                            text: segment.text
                            textStyle: "labelLarge"
                            color: segment.checked ? ZuviTheme.tokens.brandText : ZuviTheme.tokens.textPrimary
                            verticalAlignment: Text.AlignVCenter
                            wrapMode: Text.NoWrap
                            anchors.verticalCenter: parent.verticalCenter
                        }
                    }
                }
            }
        }
    }
}
