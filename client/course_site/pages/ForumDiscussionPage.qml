import QtQuick
import QtQuick.Controls as C
import QtQuick.Layouts
import Velmira.Theme
import Velmira.ShellCore
import Velmira.AppServices
import Velmira.Web
import Velmira.CoursePages

// The posts of one forum discussion, oldest first; read-only.
Rectangle {
    id: page

    property var controller: null
    property var discussion: ({})
    readonly property alias pageState: posts
    readonly property var tokens: ZuviTheme.tokens

    objectName: "ForumDiscussionPage"
    color: tokens.canvas

    ForumDiscussionPageState {
        id: posts
        controller: page.controller
        discussion: page.discussion
        pageItem: page
    }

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
                    objectName: "discussionBack"
                    iconRole: "back"
                    tooltip: "返回"
                    onClicked: ZuviNavigation.pop(page)
                }
                ZuviText {
                    objectName: "pageTitle"
                    Layout.fillWidth: true
                    text: posts.subject
                    textStyle: "titleMedium"
                    maximumLineCount: 1
                    wrapMode: Text.NoWrap
                }
                ZuviIconButton {
                    objectName: "refresh"
                    iconRole: "refresh"
                    enabled: !posts.loading
                    onClicked: posts.load()
                }
            }
        }
        ZuviDivider { Layout.fillWidth: true }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            C.BusyIndicator {
                anchors.centerIn: parent
                visible: posts.loading
                running: visible
            }
            ColumnLayout {
                objectName: "errorView"
                anchors.centerIn: parent
                width: Math.min(parent.width - 2 * page.tokens.spaceLg, 480)
                visible: !posts.loading && posts.errorMessage !== ""
                spacing: page.tokens.spaceMd
                ZuviText {
                    objectName: "errorText"
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: posts.errorMessage
                    color: page.tokens.dangerText
                }
                AppActionButton {
                    objectName: "retry"
                    Layout.alignment: Qt.AlignHCenter
                    filled: true
                    text: "重试"
                    onClicked: posts.load()
                }
            }
            ZuviText {
                objectName: "noPosts"
                anchors.centerIn: parent
                visible: !posts.loading && posts.errorMessage === "" && posts.posts.length === 0
                text: "暂无帖子内容"
            }
            ListView {
                objectName: "postList"
                anchors.fill: parent
                anchors.margins: page.tokens.spaceLg
                visible: !posts.loading && posts.errorMessage === "" && posts.posts.length > 0
                model: posts.posts
                spacing: page.tokens.spaceSm
                clip: true
                delegate: Rectangle {
                    id: card
                    required property var modelData
                    width: ListView.view.width
                    implicitHeight: postColumn.implicitHeight + 2 * page.tokens.spaceMd
                    radius: page.tokens.radiusMd
                    color: page.tokens.surface
                    border.color: page.tokens.border
                    ColumnLayout {
                        id: postColumn
                        x: page.tokens.spaceMd
                        y: page.tokens.spaceMd
                        width: parent.width - 2 * page.tokens.spaceMd
                        spacing: 4
                        ZuviText { Layout.fillWidth: true; text: card.modelData.subject; weight: 700 }
                        ZuviText {
                            Layout.fillWidth: true
                            text: card.modelData.meta
                            textStyle: "bodySmall"
                            color: page.tokens.textSecondary
                        }
                        ZuviText {
                            visible: card.modelData.privateReply
                            text: "Private reply"
                            textStyle: "bodySmall"
                            color: page.tokens.warningText
                        }
                        ZuviText { Layout.fillWidth: true; text: card.modelData.message }
                    }
                }
            }
        }
    }
}
