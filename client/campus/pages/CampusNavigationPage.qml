import QtQuick
import QtQuick.Controls as C
import QtQuick.Layouts
import Velmira.Theme
import Velmira.ShellCore
import Velmira.AppServices
import Velmira.Pickers
import Velmira.Web
import Velmira.AssistantScopes
import Velmira.Campus

// Campus navigation: the built-in places with their search, the student's
// own places and the campus map, which talks to the page through the
// browser's refused navigations.
Rectangle {
    id: page

    property string initialQuery
    property string ownerId
    // The shell's environment (preferences); found through the window when
    // the page is pushed without one.
    property var environment: null
    // Read by the modals the state opens.
    property var editorInitial: ({})
    property string deleteName
    readonly property alias pageState: navigation
    readonly property var tokens: ZuviTheme.tokens
    readonly property bool wide: width > 699

    objectName: "campusNavigationPage"
    color: tokens.canvas

    NativeMirrorWebViewController { id: mapController }

    CampusNavigationPageState {
        id: navigation
        initialQuery: page.initialQuery
        ownerId: page.ownerId
        environment: page.environment
                     || (page.Window.window && page.Window.window.app ? page.Window.window.app.environment : null)
        pageItem: page
        controller: mapController
        editorComponent: editorComponent
        confirmComponent: confirmComponent
        contextCoordinator: AssistantContextScope.coordinator
        Component.onCompleted: start()
    }

    Component {
        id: editorComponent
        CampusUserPlaceEditor { initial: page.editorInitial }
    }
    Component {
        id: confirmComponent
        CampusUserPlaceDeleteDialog { placeName: page.deleteName }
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
                objectName: "campus-navigation-back"
                visible: ZuviNavigation.of(page) !== null
                iconRole: "back"
                tooltip: "返回"
                onClicked: ZuviNavigation.pop(page)
            }
            ZuviText {
                Layout.fillWidth: true
                Layout.leftMargin: page.tokens.spaceSm
                text: "校园导航"
                textStyle: "titleLarge"
                weight: 700
            }
            ZuviIconButton {
                objectName: "campus-official-map"
                iconRole: "map"
                tooltip: "打开官方校园地图"
                onClicked: navigation.openOfficialMap()
            }
        }
        Loader {
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: page.wide ? wideLayout : narrowLayout
        }
    }

    // ---- Pieces ----------------------------------------------------------------

    component SearchField: Rectangle {
        implicitHeight: 48
        radius: 24
        color: page.tokens.surfaceMuted
        border.color: field.activeFocus ? page.tokens.brand : page.tokens.border
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: page.tokens.spaceLg
            anchors.rightMargin: page.tokens.spaceSm
            ZuviIcon { role: "search"; size: 20; color: page.tokens.textSecondary }
            C.TextField {
                id: field
                objectName: "campus-navigation-search"
                Layout.fillWidth: true
                placeholderText: "搜索 T3、格物楼、图书馆或 T3-602"
                placeholderTextColor: page.tokens.textMuted
                // Named "搜索地点"; the hint stays its description.
                Accessible.name: "搜索地点"
                font.family: ZuviFonts.textFamily
                background: null
                text: navigation.query
                onTextEdited: navigation.query = text
            }
            ZuviIconButton {
                objectName: "campus-navigation-search-clear"
                visible: navigation.query !== ""
                iconRole: "close"
                tooltip: "清除搜索"
                onClicked: navigation.query = ""
            }
        }
    }

    component PlaceResults: ColumnLayout {
        spacing: page.tokens.spaceSm
        ZuviNotice {
            objectName: "campus-place-no-match"
            Layout.fillWidth: true
            visible: navigation.places.length === 0
            kind: "warning"
            message: "没有找到对应楼宇。可尝试输入楼号、中文名、英文名或房间前缀。"
        }
        ListView {
            Layout.fillWidth: true
            Layout.preferredHeight: 42
            visible: navigation.places.length > 0
            orientation: ListView.Horizontal
            spacing: page.tokens.spaceSm
            clip: true
            model: navigation.places
            delegate: ZuviChoiceChip {
                required property var modelData
                objectName: "campus-place-" + modelData.id
                text: modelData.displayName
                selected: modelData.selected
                onChosen: navigation.selectPlace(modelData.id)
            }
        }
        ZuviText {
            visible: navigation.userPlaces.length > 0
            text: "我的地点"
            textStyle: "labelLarge"
        }
        ListView {
            Layout.fillWidth: true
            Layout.preferredHeight: 42
            visible: navigation.userPlaces.length > 0
            orientation: ListView.Horizontal
            spacing: page.tokens.spaceSm
            clip: true
            model: navigation.userPlaces
            delegate: ZuviChoiceChip {
                required property var modelData
                objectName: "campus-user-place-" + modelData.id
                text: modelData.name
                selected: modelData.selected
                onChosen: navigation.selectUserPlace(modelData.id)
            }
        }
    }

    component PlaceCard: ZuviSurfaceCard {
        id: placeCard
        objectName: "campus-place-card"
        readonly property bool userPlace: navigation.selectedUserPlace.id !== undefined
        ColumnLayout {
            spacing: page.tokens.spaceSm
            RowLayout {
                Layout.fillWidth: true
                spacing: page.tokens.spaceSm
                ZuviIcon { role: placeCard.userPlace ? "pin" : "place"; size: 22; color: page.tokens.brandText }
                ZuviText {
                    objectName: "campus-place-card-title"
                    Layout.fillWidth: true
                    text: placeCard.userPlace ? navigation.selectedUserPlace.name : navigation.selectedPlace.displayName
                    textStyle: "titleMedium"
                    weight: 700
                    wrapMode: Text.Wrap
                }
                ZuviIconButton {
                    objectName: "campus-user-place-edit"
                    visible: placeCard.userPlace
                    iconRole: "edit"
                    tooltip: "编辑地点"
                    onClicked: navigation.editSelectedUserPlace()
                }
                ZuviIconButton {
                    objectName: "campus-user-place-delete"
                    visible: placeCard.userPlace
                    iconRole: "delete"
                    tooltip: "删除地点"
                    onClicked: navigation.deleteSelectedUserPlace()
                }
            }
            ZuviText {
                Layout.fillWidth: true
                visible: text !== ""
                text: placeCard.userPlace ? (navigation.selectedUserPlace.note || "") : navigation.selectedPlace.description
                wrapMode: Text.Wrap
                color: page.tokens.textSecondary
            }
            AppActionButton {
                objectName: "campus-latest-official-map"
                visible: !placeCard.userPlace
                text: "查看最新官方地图"
                iconRole: "open_in_new"
                onClicked: navigation.openOfficialMap()
            }
        }
    }

    component MapCard: ZuviSurfaceCard {
        id: mapCard
        property real ratio: 1.28
        padding: page.tokens.spaceMd
        ColumnLayout {
            spacing: page.tokens.spaceSm
            RowLayout {
                Layout.fillWidth: true
                ZuviIcon { role: "map"; size: 20; color: page.tokens.brandText }
                ZuviText { Layout.fillWidth: true; text: "高德校园地图"; textStyle: "titleSmall"; weight: 700 }
                AppActionButton {
                    objectName: "campus-add-place-button"
                    enabled: navigation.canMark
                    iconRole: navigation.marking ? "close" : "add"
                    text: navigation.marking ? "取消选点" : "标记地点"
                    onClicked: navigation.toggleMarking()
                }
                ZuviIconButton {
                    objectName: "campus-map-reset"
                    iconRole: "refresh"
                    tooltip: "重置地图"
                    onClicked: navigation.resetMap()
                }
            }
            NativeMirrorWebView {
                objectName: "campus-amap-sdk-view"
                Layout.fillWidth: true
                Layout.preferredHeight: width / mapCard.ratio
                initialUrl: navigation.mapUrl
                session: navigation.mapSession
                controller: mapController
                canReload: true
                errorTitle: "高德地图加载失败"
                errorMessage: "请检查网络后重新加载。"
                allowExternalHttpsNavigation: false
                showLoadingProgress: false
                participatesInSessionCleanup: false
                observeLoginCodes: false
                resourceOnlyDomains: navigation.resourceOnlyDomains
                upgradeInsecureResourceHosts: []
                onReloadRequested: mapController.reloadBrowser()
                onNavigationBlocked: function(url) { navigation.handleMapNavigation(url) }
            }
        }
    }

    Component {
        id: wideLayout
        Flickable {
            contentHeight: row.implicitHeight + 2 * page.tokens.spaceLg
            clip: true
            RowLayout {
                id: row
                y: page.tokens.spaceLg
                width: Math.min(parent.width - 2 * page.tokens.spaceLg, 1280)
                x: (parent.width - width) / 2
                spacing: page.tokens.spaceLg
                ColumnLayout {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 5
                    Layout.alignment: Qt.AlignTop
                    spacing: page.tokens.spaceMd
                    SearchField { Layout.fillWidth: true }
                    PlaceResults { Layout.fillWidth: true }
                    PlaceCard { Layout.fillWidth: true }
                }
                MapCard {
                    Layout.fillWidth: true
                    Layout.preferredWidth: 7
                    Layout.alignment: Qt.AlignTop
                    ratio: 1.28
                }
            }
        }
    }

    Component {
        id: narrowLayout
        Flickable {
            contentHeight: column.implicitHeight + 2 * page.tokens.spaceLg
            clip: true
            ColumnLayout {
                id: column
                x: page.tokens.spaceLg
                y: page.tokens.spaceLg
                width: parent.width - 2 * page.tokens.spaceLg
                spacing: page.tokens.spaceMd
                SearchField { Layout.fillWidth: true }
                MapCard { Layout.fillWidth: true; ratio: 0.92 }
                PlaceResults { Layout.fillWidth: true }
                PlaceCard { Layout.fillWidth: true }
            }
        }
    }
}
