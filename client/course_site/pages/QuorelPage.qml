import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmira.Theme
import Velmira.AppServices
import Velmira.Web
import Velmira.Quorel

// The course-site tab: one section at a time, chosen in a navigation list
// that is a side pane from 980 pixels of the page's own width and a drawer
// below that.
Rectangle {
    id: page

    property var sessionController: null
    // Run by the logged-out panel's button; the shell selects the user tab.
    property var onRequestLogin: null
    // The shell's controller hands out the application's preferences.
    property var shellController: null
    readonly property alias pageState: quorel

    readonly property bool wide: width >= 980
    readonly property int windowClass: ZuviAdaptive.windowClass(width)
    readonly property bool showAppBar: quorel.section !== 0 && !(quorel.section === 5 && wide)

    objectName: "quorelPage"
    color: ZuviTheme.tokens.canvas

    function openDrawer() { drawer.open() }
    // A tap in the drawer closes it first; the pane has nothing to close.
    function closeDrawer() { if (drawer.opened || drawer.visible) drawer.close() }

    QuorelPageState {
        id: quorel
        sessionController: page.sessionController
        shellController: page.shellController
        pageItem: page
    }

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            objectName: "quorel-desktop-navigation-pane"
            visible: page.wide
            Layout.preferredWidth: 276
            Layout.fillHeight: true
            color: Qt.rgba(ZuviTheme.tokens.surface.r, ZuviTheme.tokens.surface.g, ZuviTheme.tokens.surface.b, 0.86)
            Rectangle {
                anchors.right: parent.right
                width: 1
                height: parent.height
                color: ZuviTheme.tokens.border
            }
            Loader {
                anchors.fill: parent
                active: page.wide
                sourceComponent: QuorelNavigation {
                    pageState: quorel
                    inDrawer: false
                }
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            // App bar of the sections other than the dashboard.
            Rectangle {
                objectName: "quorelAppBar"
                visible: quorel.loggedIn && page.showAppBar
                Layout.fillWidth: true
                implicitHeight: 64
                color: ZuviTheme.tokens.canvas
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: ZuviTheme.tokens.spaceSm
                    anchors.rightMargin: ZuviTheme.tokens.spaceSm
                    spacing: 0
                    ZuviIconButton {
                        objectName: "quorel-my-courses-navigation-button"
                        visible: !page.wide
                        iconRole: "quorel_navigation"
                        tooltip: "Quorel 导航"
                        onClicked: page.openDrawer()
                    }
                    ZuviText {
                        objectName: "quorelAppBarTitle"
                        Layout.fillWidth: true
                        Layout.leftMargin: page.wide ? 16 : 0
                        text: quorel.section === 5 && page.windowClass !== ZuviAdaptive.Compact ? "" : quorel.sectionTitle
                        textStyle: "titleMedium"
                        maximumLineCount: 1
                    }
                    ZuviIconButton {
                        objectName: "quorelAppBarRefresh"
                        iconRole: "refresh"
                        tooltip: "刷新"
                        enabled: !quorel.busy
                        opacity: enabled ? 1 : 0.4
                        onClicked: quorel.refreshCurrentSection()
                    }
                }
            }

            Item {
                objectName: "quorelBody"
                Layout.fillWidth: true
                Layout.fillHeight: true

                Loader {
                    anchors.fill: parent
                    active: quorel.loggedIn
                    sourceComponent: [dashboard, sitePage, sitePage, sitePage, announcements, myCourses][quorel.section]
                }

                Item {
                    objectName: "quorelLoggedOutPanel"
                    anchors.fill: parent
                    visible: !quorel.loggedIn
                    ZuviEmptyState {
                        anchors.centerIn: parent
                        width: Math.min(parent.width - 2 * ZuviTheme.tokens.spaceLg, 420)
                        title: "请先登录 Quorel"
                        action: AppActionButton {
                            objectName: "quorelLoginButton"
                            filled: true
                            text: "去我的登录"
                            onClicked: if (typeof page.onRequestLogin === "function") page.onRequestLogin()
                        }
                    }
                }
            }
        }
    }

    Component {
        id: dashboard
        QuorelTimelineSection {
            pageState: quorel
            wide: page.wide
            pageWidth: page.width
            windowClass: page.windowClass
            onNavigationRequested: page.openDrawer()
        }
    }
    Component {
        id: sitePage
        Item {
            // A fresh panel for each section and each reload.
            Repeater {
                model: [quorel.mirrorKey]
                delegate: MirrorPanelLoader {}
            }
        }
    }
    Component {
        id: announcements
        QuorelAnnouncementsSection { pageState: quorel }
    }
    Component {
        id: myCourses
        QuorelMyCoursesSection { pageState: quorel }
    }

    component MirrorPanelLoader: MirrorWebViewPanel {
        anchors.fill: parent
        sessionController: page.sessionController
        url: quorel.sitePagePath
    }

    Drawer {
        id: drawer
        objectName: "quorel-navigation-drawer"
        parent: page
        edge: Qt.LeftEdge
        width: Math.min(304, page.width * 0.86)
        height: page.height
        interactive: !page.wide
        background: Rectangle { color: ZuviTheme.tokens.surface }
        QuorelNavigation {
            anchors.fill: parent
            pageState: quorel
            inDrawer: true
            onCloseRequested: page.closeDrawer()
        }
    }
    onWideChanged: if (wide) drawer.close()
    // The drawer belongs to this tab: it goes when another tab shows.
    onVisibleChanged: if (!visible) drawer.close()
}
