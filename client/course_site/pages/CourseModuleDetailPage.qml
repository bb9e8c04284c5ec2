import QtQuick
import QtQuick.Layouts
import Velmira.Theme
import Velmira.ShellCore

// A course module of a type without a page of its own: its title, course,
// type and dates.
Rectangle {
    id: page

    property string title
    property string courseName
    property string typeName
    property var dateLines: []
    readonly property var tokens: ZuviTheme.tokens

    objectName: "CourseModuleDetailPage"
    color: tokens.canvas

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 56
            color: page.tokens.surface
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: page.tokens.spaceSm
                anchors.rightMargin: page.tokens.spaceSm
                ZuviIconButton {
                    iconRole: "back"
                    tooltip: "返回"
                    onClicked: ZuviNavigation.pop(page)
                }
                ZuviText {
                    Layout.fillWidth: true
                    text: page.title
                    textStyle: "titleMedium"
                    maximumLineCount: 1
                    wrapMode: Text.NoWrap
                }
            }
        }
        ZuviDivider { Layout.fillWidth: true }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Rectangle {
                objectName: "moduleCard"
                width: Math.min(parent.width - 32, 1120)
                x: (parent.width - width) / 2
                y: 16
                implicitHeight: card.implicitHeight + 2 * page.tokens.spaceLg
                radius: page.tokens.radiusMd
                color: page.tokens.surface
                border.color: page.tokens.border
                ColumnLayout {
                    id: card
                    x: page.tokens.spaceLg
                    y: page.tokens.spaceLg
                    width: parent.width - 2 * page.tokens.spaceLg
                    spacing: page.tokens.spaceSm
                    ZuviText { Layout.fillWidth: true; text: page.title; textStyle: "titleLarge"; weight: 700 }
                    ZuviText { objectName: "moduleCourse"; Layout.fillWidth: true; text: "课程：" + page.courseName }
                    ZuviText { objectName: "moduleType"; Layout.fillWidth: true; text: "类型：" + page.typeName }
                    Repeater {
                        model: page.dateLines
                        ZuviText {
                            required property string modelData
                            objectName: "moduleDate"
                            Layout.fillWidth: true
                            text: modelData
                        }
                    }
                    ZuviText {
                        Layout.fillWidth: true
                        text: "该活动类型的完整原生交互正在搬运中，当前优先支持 Assignment。"
                        color: page.tokens.textSecondary
                    }
                }
            }
        }
    }
}
