import QtQuick
import QtQuick.Layouts
import Velmira.Theme
import Velmira.AppServices
import Velmira.Quorel

// "站点公告": what the announcement forum offers, and the button that opens it.
Flickable {
    id: section

    property var pageState

    contentHeight: column.implicitHeight + 32
    clip: true

    ColumnLayout {
        id: column
        x: 16
        y: 16
        width: section.width - 32
        spacing: 10

        QuorelHeroCard {
            Layout.fillWidth: true
            iconRole: "quorel_announcement"
            title: "站点公告"
            subtitle: "查看论坛公告与帖子内容"
        }
        ZuviSurfaceCard {
            Layout.fillWidth: true
            ColumnLayout {
                spacing: ZuviTheme.tokens.spaceSm
                ZuviText {
                    Layout.fillWidth: true
                    text: "站点公告"
                    textStyle: "titleSmall"
                }
                ZuviText {
                    Layout.fillWidth: true
                    text: "论坛能力已接入：支持查看讨论列表与帖子内容。"
                    textStyle: "bodyMedium"
                    color: ZuviTheme.tokens.textSecondary
                    maximumLineCount: 3
                }
                ZuviStatusBadge {
                    kind: "info"
                    label: "已接入"
                }
            }
        }
        AppActionButton {
            objectName: "quorelOpenAnnouncementForum"
            Layout.alignment: Qt.AlignLeft
            filled: true
            iconRole: "activity_forum"
            text: "打开论坛详情"
            onClicked: section.pageState.openSiteAnnouncementForum()
        }
    }
}
