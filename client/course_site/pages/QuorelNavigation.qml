import QtQuick
import QtQuick.Layouts
import Velmira.Theme
import Velmira.Quorel

// The course-site tab's navigation list: the timeline entry, then the
// "站点页面" and "我的课程" groups. In the drawer every tap closes the
// drawer first.
Flickable {
    id: nav

    property var pageState
    property bool inDrawer: false
    signal closeRequested()

    contentHeight: column.implicitHeight + ZuviTheme.tokens.spaceLg
    clip: true
    boundsBehavior: Flickable.StopAtBounds

    function choose(section) {
        if (nav.inDrawer)
            nav.closeRequested()
        nav.pageState.setSection(section)
    }

    ColumnLayout {
        id: column
        width: nav.width
        spacing: 0

        Item { implicitHeight: ZuviTheme.tokens.spaceSm }

        NavigationRow {
            objectName: "quorel-timeline-navigation-item"
            label: "时间线"
            iconRole: "quorel_timeline"
            indent: 0
            highlighted: nav.pageState.section === 0
            onTapped: nav.choose(0)
        }

        ZuviDivider {
            Layout.fillWidth: true
            Layout.topMargin: ZuviTheme.tokens.spaceXs
            Layout.bottomMargin: ZuviTheme.tokens.spaceXs
        }

        ZuviCollapsibleCard {
            objectName: "quorelSitePagesGroup"
            Layout.fillWidth: true
            flat: true
            title: "站点页面"
            iconRole: "quorel_site_pages"
            titleMaximumLines: 1
            Component.onCompleted: expanded = nav.pageState.sitePagesExpanded
            onToggled: (open) => nav.pageState.sitePagesExpanded = open
            Repeater {
                model: [["站点博客", 1], ["站点徽章", 2], ["标签", 3], ["站点公告", 4]]
                delegate: NavigationRow {
                    required property var modelData
                    objectName: "quorelSitePageItem" + modelData[1]
                    Layout.fillWidth: true
                    label: modelData[0]
                    highlighted: nav.pageState.section === modelData[1]
                    onTapped: nav.choose(modelData[1])
                }
            }
        }

        ZuviCollapsibleCard {
            objectName: "quorelMyCoursesGroup"
            Layout.fillWidth: true
            flat: true
            title: "我的课程"
            iconRole: "quorel_my_courses"
            titleMaximumLines: 1
            Component.onCompleted: expanded = nav.pageState.myCoursesExpanded
            onToggled: (open) => nav.pageState.myCoursesExpanded = open
            Repeater {
                model: nav.pageState.courses
                delegate: NavigationRow {
                    required property var modelData
                    objectName: "quorelCourseItem" + modelData.id
                    Layout.fillWidth: true
                    label: modelData.navigationLabel
                    highlighted: nav.pageState.section === 5 && nav.pageState.activeCourseId === modelData.id
                    onTapped: {
                        if (nav.inDrawer)
                            nav.closeRequested()
                        nav.pageState.openCourseInline(modelData.id)
                    }
                }
            }
        }
    }

    component NavigationRow: Item {
        id: row
        property string label
        property string iconRole
        property real indent: 28
        property bool highlighted: false
        signal tapped()

        Layout.fillWidth: true
        Layout.leftMargin: ZuviTheme.tokens.spaceSm
        Layout.rightMargin: ZuviTheme.tokens.spaceSm
        implicitHeight: Math.max(ZuviTheme.tokens.controlMinHeight, labelText.implicitHeight + 12)
        Accessible.role: Accessible.Button
        Accessible.name: label
        activeFocusOnTab: true
        Keys.onPressed: (event) => {
            if (!event.isAutoRepeat
                && (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter)) {
                event.accepted = true
                row.tapped()
            }
        }
        ZuviFocusRing {
            shown: row.activeFocus
            cornerRadius: ZuviTheme.tokens.radiusSm
            outset: 0
        }

        Rectangle {
            anchors.fill: parent
            radius: ZuviTheme.tokens.radiusSm
            color: row.highlighted ? ZuviTheme.tokens.surfaceMuted : "transparent"
            Rectangle {
                anchors.fill: parent
                radius: parent.radius
                color: ZuviTheme.tokens.textPrimary
                opacity: area.pressed ? 0.08 : area.containsMouse ? 0.04 : 0
            }
        }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: ZuviTheme.tokens.spaceMd + row.indent
            anchors.rightMargin: ZuviTheme.tokens.spaceMd
            spacing: ZuviTheme.tokens.spaceMd
            ZuviIcon {
                visible: row.iconRole !== ""
                role: row.iconRole
                color: row.highlighted ? ZuviTheme.tokens.brandText : ZuviTheme.tokens.textSecondary
            }
            ZuviText {
                id: labelText
                Layout.fillWidth: true
                text: row.label
                textStyle: row.iconRole !== "" ? "labelLarge" : "bodyMedium"
                weight: row.highlighted ? 700 : 0
                maximumLineCount: 1
                wrapMode: Text.NoWrap
            }
        }
        MouseArea {
            id: area
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: row.tapped()
        }
    }
}
