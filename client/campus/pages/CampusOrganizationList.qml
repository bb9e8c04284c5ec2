import QtQuick
import QtQuick.Layouts
import Velmira.Theme

// The organisations of the directory page (tiles), followed by the teachers
// found; a tile selects its organisation or opens it as a page.
ListView {
    id: list
    property var pageState: null
    property Component selector: null
    property bool opensPages: false
    readonly property var tokens: ZuviTheme.tokens
    clip: true
    spacing: list.tokens.spaceSm
    model: list.pageState ? list.pageState.organizations : []
    header: Component {
        Item {
            width: list.width
            height: selector.height + list.tokens.spaceMd
            Loader { id: selector; width: parent.width; sourceComponent: list.selector }
        }
    }
    delegate: CampusOrganizationTile {
        required property var modelData
        width: list.width
        organization: modelData
        selected: !list.opensPages && modelData.id === list.pageState.selectedId
        onOpened: list.opensPages ? list.pageState.openOrganization(modelData.id)
                                  : list.pageState.selectOrganization(modelData.id)
    }
    footer: Component {
        Column {
            width: list.width
            topPadding: list.tokens.spaceMd
            spacing: list.tokens.spaceSm
            Repeater {
                model: list.pageState ? list.pageState.teachers : []
                delegate: CampusTeacherCard {
                    required property var modelData
                    width: list.width
                    objectName: "directory-teacher-" + modelData.email
                    teacher: modelData
                    onOpened: list.pageState.openTeacher(modelData.index)
                }
            }
            ZuviEmptyState {
                objectName: "campus-directory-empty"
                width: list.width
                visible: list.pageState.organizations.length === 0 && list.pageState.teachers.length === 0
                         && !list.pageState.teacherSearchRunning
                title: "没有匹配的政教信息"
            }
        }
    }
}
