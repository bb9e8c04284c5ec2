import QtQuick
import QtQuick.Controls as C
import QtQuick.Layouts
import Velmira.Theme
import Velmira.ShellCore
import Velmira.Pickers
import Velmira.Motion
import Velmira.Campus

// The campus directory: organisations by category, one search over
// organisations and teachers, and each organisation's detail.
Rectangle {
    id: page

    property var session: null
    readonly property alias pageState: directory
    readonly property var tokens: ZuviTheme.tokens
    readonly property bool fieldFocused: searchField.activeFocus

    objectName: "campusDirectoryPage"
    color: tokens.canvas

    CampusDirectoryPageState {
        id: directory
        session: page.session
        pageItem: page
        width: body.width
        Component.onCompleted: start()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.preferredHeight: 56
            Layout.leftMargin: page.tokens.spaceSm
            Layout.rightMargin: page.tokens.spaceSm
            ZuviIconButton {
                objectName: "campus-directory-back"
                visible: ZuviNavigation.of(page) !== null
                iconRole: "back"
                tooltip: "返回"
                onClicked: ZuviNavigation.pop(page)
            }
            ZuviText {
                Layout.fillWidth: true
                Layout.leftMargin: page.tokens.spaceSm
                text: "政教信息"
                textStyle: "titleLarge"
                weight: 700
            }
        }

        // The search strip.
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: searchShell.height + 2 * page.tokens.spaceMd
            color: page.tokens.surface
            visible: !directory.loading && directory.errorText === ""
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: page.tokens.border
            }
            Rectangle {
                id: searchShell
                objectName: "campus-directory-search-shell"
                readonly property real available: parent.width
                anchors.centerIn: parent
                height: 48
                radius: 24
                color: page.tokens.surfaceMuted
                border.width: page.fieldFocused ? 2 : 1
                border.color: page.fieldFocused ? page.tokens.brand : page.tokens.border
                width: available < 700 ? available - (page.fieldFocused ? 24 : 32)
                                       : (page.fieldFocused ? Math.max(680, Math.min(920, available)) : 560)
                Behavior on width { enabled: !ZuviReducedMotion.enabled
                    NumberAnimation { duration: 220; easing.type: Easing.OutCubic } }
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: page.tokens.spaceLg
                    anchors.rightMargin: page.tokens.spaceSm
                    spacing: page.tokens.spaceSm
                    ZuviIcon { role: "search"; size: 20; color: page.tokens.textSecondary }
                    C.TextField {
                        id: searchField
                        objectName: "campus-directory-search"
                        Layout.fillWidth: true
                        placeholderText: "搜索全部政教信息"
                        placeholderTextColor: page.tokens.textMuted
                        font.family: ZuviFonts.textFamily
                        background: null
                        inputMethodHints: Qt.ImhNoPredictiveText
                        onTextChanged: directory.searchChanged(text)
                        Accessible.name: "搜索全部政教信息"
                    }
                    ZuviIconButton {
                        objectName: "campus-directory-search-clear"
                        visible: searchField.text.length > 0
                        iconRole: "close"
                        tooltip: "清除搜索"
                        onClicked: {
                            searchField.text = ""
                            searchField.forceActiveFocus()
                        }
                    }
                }
            }
        }

        Item {
            id: body
            Layout.fillWidth: true
            Layout.fillHeight: true

            ZuviLoadingState {
                anchors.centerIn: parent
                visible: directory.loading
            }
            ZuviErrorState {
                objectName: "campus-directory-error"
                anchors.centerIn: parent
                width: Math.min(parent.width - 48, 480)
                visible: !directory.loading && directory.errorText !== ""
                title: "目录加载失败"
                message: directory.errorText
            }

            Item {
                id: content
                anchors.fill: parent
                visible: !directory.loading && directory.errorText === ""
                readonly property bool dimmed: page.fieldFocused && !directory.searchActive
                opacity: dimmed ? 0.34 : 1
                // Instant when the platform asks for reduced motion.
                transform: Translate { y: content.dimmed ? content.height * 0.018 : 0
                    Behavior on y { enabled: !ZuviReducedMotion.enabled
                        NumberAnimation { duration: 220; easing.type: Easing.OutCubic } } }
                Behavior on opacity { enabled: !ZuviReducedMotion.enabled
                    NumberAnimation { duration: 180; easing.type: Easing.OutQuad } }

                Loader {
                    anchors.fill: parent
                    sourceComponent: directory.searchActive ? searchResults
                                                            : directory.wide ? masterDetail : compactList
                }
            }
        }
    }

    // ---- Pieces --------------------------------------------------------------

    Component {
        id: categorySelector
        ZuviSegmentedChoice {
            objectName: "campus-directory-category"
            options: [{ text: "学院", icon: "school" }, { text: "高研院", icon: "institute" },
                      { text: "政务", icon: "office" }]
            currentIndex: directory.category
            onActivated: function(index) { directory.category = index }
        }
    }

    Component {
        id: compactList
        CampusOrganizationList {
            pageState: directory
            selector: categorySelector
            objectName: "campus-directory-compact-list"
            opensPages: true
            leftMargin: page.tokens.spaceLg
            rightMargin: page.tokens.spaceLg
            topMargin: page.tokens.spaceLg
            bottomMargin: ZuviAdaptive.floatingButtonRoom
        }
    }

    Component {
        id: masterDetail
        RowLayout {
            spacing: 0
            Rectangle {
                objectName: "campus-directory-master-pane"
                Layout.preferredWidth: 344
                Layout.fillHeight: true
                color: page.tokens.surface
                Rectangle { anchors.right: parent.right; width: 1; height: parent.height; color: page.tokens.border }
                CampusOrganizationList {
            pageState: directory
            selector: categorySelector
                    anchors.fill: parent
                    anchors.margins: page.tokens.spaceMd
                }
            }
            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true
                ZuviEmptyState {
                    anchors.centerIn: parent
                    visible: directory.selectedId === ""
                    title: "没有匹配的机构"
                }
                Loader {
                    anchors.fill: parent
                    active: directory.selectedId !== ""
                    // A new organisation builds a new view.
                    sourceComponent: Component {
                        CampusOrganizationView {
                            objectName: "campus-directory-detail-" + organizationId
                            pageState: directory
                            organizationId: directory.selectedId
                        }
                    }
                    property string shownId: directory.selectedId
                    onShownIdChanged: { active = false; active = shownId !== "" }
                }
            }
        }
    }

    Component {
        id: searchResults
        Item {
            Rectangle {
                width: parent.width
                height: 2
                color: "transparent"
                C.ProgressBar {
                    anchors.fill: parent
                    visible: directory.teacherSearchRunning
                    indeterminate: true
                }
            }
            Flickable {
                objectName: "campus-directory-search-results"
                anchors.fill: parent
                anchors.topMargin: 2
                clip: true
                contentHeight: groupsColumn.implicitHeight + page.tokens.spaceLg + ZuviAdaptive.floatingButtonRoom
                Column {
                    id: groupsColumn
                    x: page.tokens.spaceLg
                    y: page.tokens.spaceLg
                    width: parent.width - 2 * page.tokens.spaceLg
                    spacing: page.tokens.spaceXl
                    Repeater {
                        model: directory.groups
                        delegate: Column {
                            id: group
                            required property var modelData
                            objectName: modelData.organization ? "directory-search-group-" + modelData.organization.id
                                                               : "directory-search-unit-" + modelData.title
                            width: groupsColumn.width
                            spacing: page.tokens.spaceSm
                            CampusOrganizationTile {
                                visible: !!group.modelData.organization
                                width: parent.width
                                organization: group.modelData.organization || ({})
                                onOpened: directory.openOrganization(group.modelData.organization.id)
                            }
                            ZuviSectionHeader {
                                visible: !group.modelData.organization
                                width: parent.width
                                title: group.modelData.title
                            }
                            Grid {
                                id: grid
                                readonly property real gap: page.tokens.spaceMd
                                columns: CampusDirectory.searchColumns(groupsColumn.width)
                                columnSpacing: gap
                                rowSpacing: gap
                                Repeater {
                                    model: group.modelData.teachers
                                    delegate: CampusTeacherCard {
                                        required property var modelData
                                        objectName: "directory-search-teacher-" + modelData.email
                                        width: (groupsColumn.width - (grid.columns - 1) * grid.gap) / grid.columns
                                        teacher: modelData
                                        onOpened: directory.openTeacherOf(modelData)
                                    }
                                }
                            }
                        }
                    }
                }
            }
            ZuviEmptyState {
                objectName: "campus-directory-empty"
                anchors.centerIn: parent
                visible: directory.groups.length === 0 && !directory.teacherSearchRunning
                title: "没有匹配的政教信息"
            }
        }
    }
}
