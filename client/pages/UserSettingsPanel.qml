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
    property var session: null
    property var protectionController: null
    property var themeModeController: null
    property var liveActivityController: null
    property var updateController: null
    property var disableAssistant: null

    objectName: "user-settings-panel"

    function openDetail(component, title) {
        const navigator = ZuviNavigation.of(settings)
        if (navigator)
            navigator.pushPage(component, {title: title}, "user-settings-" + title)
    }

    function toast(text, kind) {
        ZuviToast.hide(settings)
        ZuviToast.show(settings, text, kind || "info")
    }

    UserActionTile {
        objectName: "user-settings-notifications"
        width: parent.width
        iconRole: "notifications"
        title: "通知与同步"
        tapAction: () => settings.openDetail(notificationsPage, "通知与同步")
    }
    UserActionTile {
        objectName: "user-settings-appearance"
        width: parent.width
        iconRole: "palette"
        title: "外观与语言"
        trailingText: settings.pageState.themeModeLabel(settings.themeModeController ? settings.themeModeController.themeMode : "system")
        tapAction: () => settings.openDetail(appearancePage, "外观与语言")
    }
    UserActionTile {
        objectName: "user-settings-about"
        width: parent.width
        iconRole: "info"
        title: "关于应用"
        trailingText: settings.pageState.shortVersionLabel
        loading: settings.pageState.isLoadingVersion
        tapAction: () => settings.openDetail(aboutPage, "关于应用")
    }
    UserActionTile {
        objectName: "user-settings-account"
        width: parent.width
        iconRole: "security"
        title: "账户与安全"
        tapAction: () => settings.openDetail(accountPage, "账户与安全")
    }

    Component {
        id: notificationsPage
        UserSettingsDetailPage {
            objectName: "user-settings-page-notifications"
            UserActionPanel {
                width: parent.width
                UserActionTile {
                    id: deadlineTile
                    objectName: "user-deadline-reminder-tile"
                    width: parent.width
                    iconRole: "event"
                    title: "DDL 提醒"
                    switchValue: settings.session ? settings.session.deadlineRemindersEnabled : false
                    loading: settings.pageState.isLoadingDeadlineReminders
                    busy: settings.session ? settings.session.isUpdatingDeadlineReminders : false
                    switchAction: (on) => {
                        settings.pageState.setDeadlineReminders(on).then((message) => {
                            if (deadlineTile && message)
                                settings.toast(message)
                        })
                    }
                }
                UserLiveActivitySettings {
                    pageState: settings.pageState
                    visible: settings.pageState.platformIsIos
                    width: parent.width
                    controller: settings.liveActivityController
                }
                UserActionTile {
                    objectName: "user-usage-sharing-tile"
                    width: parent.width
                    iconRole: "sync"
                    title: "服务端同步与使用状态"
                    switchValue: settings.session ? settings.session.usageDataSharingEnabled : false
                    loading: settings.pageState.isLoadingUsageDataSharing
                    busy: settings.session ? settings.session.isUpdatingUsageDataSharing : false
                    switchAction: settings.pageState.hasCourseSiteSession
                                  ? (on) => settings.pageState.setUsageDataSharing(on) : null
                }
            }
        }
    }

    Component {
        id: appearancePage
        UserSettingsDetailPage {
            objectName: "user-settings-page-appearance"
            UserAppearanceSettings {
                width: parent.width
                pageState: settings.pageState
                themeModeController: settings.themeModeController
                onToastRequested: (text, kind) => settings.toast(text, kind)
            }
        }
    }

    Component {
        id: aboutPage
        UserSettingsDetailPage {
            id: about
            objectName: "user-settings-page-about"
            UserActionPanel {
                width: parent.width
                UserActionTile {
                    objectName: "user-version-tile"
                    width: parent.width
                    iconRole: "info"
                    title: "版本信息"
                    trailingText: settings.pageState.versionLabel
                    loading: settings.pageState.isLoadingVersion
                    tapAction: () => ZuviAdaptiveModal.open(versionSheet, about, 520, 480, "版本信息",
                        {contentKey: "user-version-info-modal", showDragHandle: false,
                         bottomSheetBackgroundColor: "transparent"})
                }
                UserActionTile {
                    id: updateTile
                    objectName: "app-update-check-tile"
                    width: parent.width
                    iconRole: "app_update"
                    title: "检查更新"
                    trailingText: settings.updateController ? settings.updateController.statusLabel : ""
                    busy: settings.updateController ? settings.updateController.isBusy : false
                    tapAction: settings.updateController ? () => {
                        settings.pageState.checkForUpdates(settings.updateController).then((outcome) => {
                            if (!updateTile.visible)
                                return
                            if (outcome === "available")
                                AppUpdateModal.show(updateTile, settings.updateController, settings.pageState.versionLabel)
                            else if (outcome === "upToDate")
                                settings.toast("当前已是最新版本", "info")
                            else if (outcome === "unsupported")
                                settings.toast("当前平台不支持官网更新检查", "warning")
                            else
                                settings.toast("检查更新失败", "danger")
                        })
                    } : null
                }
            }
        }
    }

    Component {
        id: versionSheet
        UserVersionSheet {
            pageState: settings.pageState
        }
    }

    Component {
        id: accountPage
        UserSettingsDetailPage {
            id: account
            objectName: "user-settings-page-account"
            UserActionPanel {
                width: parent.width
                UserActionTile {
                    objectName: "ios-biometric-protection-setting"
                    readonly property string kind: settings.protectionController ? settings.protectionController.biometricType : ""
                    readonly property string label: settings.protectionController ? settings.protectionController.switchLabel
                                                                                  : "生物识别保护"
                    visible: settings.pageState.platformIsIos
                    width: parent.width
                    iconRole: kind === "touchId" ? "fingerprint" : "face_unlock"
                    title: label
                    switchValue: settings.protectionController ? settings.protectionController.isEnabled : false
                    loading: settings.protectionController ? settings.protectionController.isLoading : false
                    busy: settings.protectionController ? settings.protectionController.isAuthenticating : false
                    switchAction: settings.protectionController ? (on) => {
                        const title = label
                        settings.protectionController.requestEnabled(on).then((message) => {
                            if (message)
                                settings.toast(message, "warning")
                            else
                                settings.toast(title + "已" + (on ? "开启" : "关闭"), "success")
                        })
                    } : null
                }
                UserActionTile {
                    objectName: "user-disable-assistant-tile"
                    width: parent.width
                    iconRole: "block"
                    title: "停用Pirra"
                    destructive: true
                    tapAction: () => {
                        ZuviAdaptiveModal.open(disableConfirm, account, 240, 380, "停用Pirra？",
                                               {contentKey: "user-disable-assistant-confirm", showDragHandle: false})
                            .then((answer) => {
                                if (answer === true && account.visible && typeof settings.disableAssistant === "function")
                                    settings.disableAssistant()
                            })
                    }
                }
                UserActionTile {
                    objectName: "user-logout-tile"
                    width: parent.width
                    iconRole: "logout"
                    title: "退出登录"
                    destructive: true
                    tapAction: settings.pageState.canLogout ? () => settings.pageState.logout() : null
                }
            }
        }
    }

    Component {
        id: disableConfirm
        ZuviModalFrame {
            id: confirmFrame
            implicitWidth: 380
            title: "停用Pirra？"
            iconRole: "block"
            body: ZuviText {
                width: 320
                wrapMode: Text.Wrap
                text: "停用后Pirra将不再响应，可随时重新打开。"
                color: ZuviTheme.tokens.textSecondary
            }
            footer: RowLayout {
                spacing: 8
                Item { Layout.fillWidth: true }
                AppActionButton {
                    objectName: "user-disable-assistant-cancel"
                    text: "取消"
                    onClicked: ZuviAdaptiveModal.close(confirmFrame, false)
                }
                AppActionButton {
                    objectName: "user-disable-assistant-confirm-button"
                    text: "停用"
                    filled: true
                    onClicked: ZuviAdaptiveModal.close(confirmFrame, true)
                }
            }
        }
    }
}
