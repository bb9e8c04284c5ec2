import QtQuick
import QtQuick.Layouts
import Velmira.Theme
import Velmira.ShellCore

// An organisation as a page of its own (narrow windows and search results).
Rectangle {
    id: page

    property var pageState: null
    property string organizationId
    readonly property var organization: pageState ? pageState.organization(organizationId) : ({})

    objectName: "campusOrganizationPage"
    color: ZuviTheme.tokens.canvas

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.preferredHeight: 56
            Layout.leftMargin: ZuviTheme.tokens.spaceSm
            Layout.rightMargin: ZuviTheme.tokens.spaceSm
            ZuviIconButton {
                objectName: "campus-organization-back"
                iconRole: "back"
                tooltip: "返回"
                onClicked: ZuviNavigation.pop(page)
            }
            ZuviText {
                Layout.fillWidth: true
                Layout.leftMargin: ZuviTheme.tokens.spaceSm
                text: page.organization.chineseName || ""
                textStyle: "titleLarge"
                weight: 700
                maximumLineCount: 1
                elide: Text.ElideRight
            }
        }
        CampusOrganizationView {
            Layout.fillWidth: true
            Layout.fillHeight: true
            objectName: "campus-organization-view-" + page.organizationId
            pageState: page.pageState
            organizationId: page.organizationId
        }
    }
}
