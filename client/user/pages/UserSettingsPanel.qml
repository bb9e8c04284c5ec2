import QtQuick
import QtQuick.Layouts
import Velmira.Theme
import Velmira.User
import Velmira.ShellCore
import Velmira.AppServices
import Velmira.Pickers

// The user page's four settings entries; each pushes a detail page whose
// tiles always show the controllers' current state.
UserActionPanel {
    id: settings

    required property var pageState
    // The detail pages (UserSettingsPages), kept by the user page: a layout
    // change rebuilds this panel, and a page made from components of its own
    // would lose them while it is shown.
    required property var pages
    property var themeModeController: null

    objectName: "user-settings-panel"

    function openDetail(component, title) {
        const navigator = ZuviNavigation.of(settings)
        if (navigator)
            navigator.pushPage(component, {title: title}, "user-settings-" + title)
    }

    UserActionTile {
        objectName: "user-settings-notifications"
        width: parent.width
        iconRole: "notifications"
        title: "通知与同步"
        tapAction: () => settings.openDetail(settings.pages.notificationsPage, "通知与同步")
    }
    UserActionTile {
        objectName: "user-settings-appearance"
        width: parent.width
        iconRole: "palette"
        title: "外观与语言"
        trailingText: settings.pageState.themeModeLabel(settings.themeModeController ? settings.themeModeController.themeMode : "system")
        tapAction: () => settings.openDetail(settings.pages.appearancePage, "外观与语言")
    }
    UserActionTile {
        objectName: "user-settings-about"
        width: parent.width
        iconRole: "info"
        title: "关于应用"
        trailingText: settings.pageState.shortVersionLabel
        loading: settings.pageState.isLoadingVersion
        tapAction: () => settings.openDetail(settings.pages.aboutPage, "关于应用")
    }
    UserActionTile {
        objectName: "user-settings-account"
        width: parent.width
        iconRole: "security"
        title: "账户与安全"
        tapAction: () => settings.openDetail(settings.pages.accountPage, "账户与安全")
    }
}
