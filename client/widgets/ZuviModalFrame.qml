import QtQuick
import QtQuick.Layouts
import Velmira.Theme

// The common frame of modal content: header (icon, title, optional badge,
// header actions, close button), divider, body and an optional footer.
Item {
    id: frame

    // "dialog" or "bottomSheet", as the modal's builder was told.
    property string presentation: "dialog"
    property string title
    // Icon role (see ZuviIcons).
    property string iconRole
    property Item headerBadge: null
    property Item body: null
    property list<Item> headerActions
    property Item footer: null
    property real bodyInset: ZuviTheme.tokens.spaceLg
    readonly property bool isDialog: presentation === "dialog"
    readonly property bool liquidGlass: ZuviLiquidGlassScope.enabled
    readonly property real headerHeight: isDialog ? 52 : 56
    readonly property real headerIconSize: 18

    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight

    onHeaderActionsChanged: placeActions()
    onBodyChanged: if (body) body.parent = bodyBox
    onFooterChanged: if (footer) footer.parent = footerBox
    Component.onCompleted: {
        placeActions()
        if (body)
            body.parent = bodyBox
        if (footer)
            footer.parent = footerBox
    }

    function placeActions() {
        for (let i = 0; i < headerActions.length; ++i)
            headerActions[i].parent = actionsRow
    }

    ZuviLiquidGlassSurface {
        objectName: frame.liquidGlass ? "ios-liquid-glass-bottom-sheet" : ""
        visible: !frame.isDialog
        anchors.fill: parent
        radius: ZuviTheme.tokens.radiusLg
        tint: ZuviTheme.tokens.brand

        Rectangle {
            objectName: "zuviModalFrameSheetSurface"
            color: frame.liquidGlass ? "transparent" : ZuviTheme.tokens.surface
            radius: ZuviTheme.tokens.radiusLg
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: parent.radius
                color: parent.color
            }
        }
    }

    ColumnLayout {
        id: column
        anchors.fill: parent
        spacing: 0

        Item {
            objectName: "zuviModalFrameHeader"
            Layout.fillWidth: true
            // A title of two lines makes the header taller.
            implicitHeight: Math.max(frame.headerHeight, headerTitle.implicitHeight + 2 * ZuviTheme.tokens.spaceSm)
            implicitWidth: headerRow.implicitWidth + headerRow.anchors.leftMargin + headerRow.anchors.rightMargin

            RowLayout {
                id: headerRow
                anchors.fill: parent
                anchors.leftMargin: ZuviTheme.tokens.spaceLg
                anchors.rightMargin: ZuviTheme.tokens.spaceSm
                spacing: 0

                ZuviIcon {
                    objectName: "zuviModalFrameIcon"
                    role: frame.iconRole
                    size: frame.headerIconSize
                }
                Item { implicitWidth: ZuviTheme.tokens.spaceSm }
                // The title takes all the width the header has left; a long
                // one wraps to a second line before it is cut.
                ZuviText {
                    id: headerTitle
                    objectName: "zuviModalFrameTitle"
                    Layout.fillWidth: true
                    Layout.alignment: Qt.AlignVCenter
                    text: frame.title
                    textStyle: "titleSmall"
                    weight: 700
                    maximumLineCount: 2
                    wrapMode: Text.Wrap
                }
                Item {
                    visible: frame.headerBadge !== null
                    implicitWidth: ZuviTheme.tokens.spaceSm
                }
                ZuviSlot { item: frame.headerBadge }
                Item {
                    visible: frame.headerBadge !== null
                    implicitWidth: ZuviTheme.tokens.spaceSm
                }
                Row {
                    id: actionsRow
                    objectName: "zuviModalFrameActions"
                    Layout.alignment: Qt.AlignVCenter
                }
                ZuviIconButton {
                    objectName: "zuviModalFrameClose"
                    iconRole: "close"
                    iconSize: frame.headerIconSize
                    tooltip: "关闭"
                    onClicked: ZuviAdaptiveModal.close(frame)
                }
            }
        }

        ZuviDivider { Layout.fillWidth: true }

        Item {
            id: bodyBox
            objectName: "zuviModalFrameBody"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 0
            implicitWidth: frame.body ? frame.body.implicitWidth + 2 * frame.bodyInset : 0
            implicitHeight: frame.body ? frame.body.implicitHeight + 2 * frame.bodyInset : 0
            clip: true

            Binding {
                target: frame.body
                when: frame.body !== null
                property: "anchors.fill"
                value: bodyBox
            }
            Binding {
                target: frame.body
                when: frame.body !== null
                property: "anchors.margins"
                value: frame.bodyInset
            }
        }

        ZuviDivider {
            visible: frame.footer !== null
            Layout.fillWidth: true
        }

        Item {
            id: footerBox
            objectName: "zuviModalFrameFooter"
            visible: frame.footer !== null
            Layout.fillWidth: true
            implicitWidth: frame.footer ? frame.footer.implicitWidth + 2 * ZuviTheme.tokens.spaceSm : 0
            implicitHeight: frame.footer ? frame.footer.implicitHeight + 2 * ZuviTheme.tokens.spaceSm : 0

            Binding {
                target: frame.footer
                when: frame.footer !== null
                property: "anchors.fill"
                value: footerBox
            }
            Binding {
                target: frame.footer
                when: frame.footer !== null
                property: "anchors.margins"
                value: ZuviTheme.tokens.spaceSm
            }
        }
    }
}
