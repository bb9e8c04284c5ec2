import QtQuick
import QtQuick.Layouts
import Velmira.Theme
import Velmira.User
import Velmira.ShellCore
import Velmira.AppServices
import Velmira.Pickers

// The settings detail pages of the user page and the dialogs they open. The
// user page keeps one of these for as long as it lives, so a detail page
// stays whole while the page around the settings panel changes its layout.
QtObject {
    id: pages

    required property var pageState
    property var session: null
    property var protectionController: null
    property var themeModeController: null
    property var liveActivityController: null
    property var updateController: null
    property var disableAssistant: null

    // Toasts of the pages, shown from the item that asked.
    function toast(from, text, kind) {
        ZuviToast.hide(from)
        ZuviToast.show(from, text, kind || "info")
    }

    readonly property Component notificationsPage: Component {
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
                    switchValue: pages.session ? pages.session.deadlineRemindersEnabled : false
                    loading: pages.pageState.isLoadingDeadlineReminders
                    busy: pages.session ? pages.session.isUpdatingDeadlineReminders : false
                    switchAction: (on) => {
                        pages.pageState.setDeadlineReminders(on).then((message) => {
                            if (deadlineTile && message)
                                pages.toast(deadlineTile, message)
                        })
                    }
                }
                UserLiveActivitySettings {
                    pageState: pages.pageState
                    visible: pages.pageState.platformIsIos
                    width: parent.width
                    controller: pages.liveActivityController
                }
                UserActionTile {
                    objectName: "user-usage-sharing-tile"
                    width: parent.width
                    iconRole: "sync"
                    title: "服务端同步与使用状态"
                    switchValue: pages.session ? pages.session.usageDataSharingEnabled : false
                    loading: pages.pageState.isLoadingUsageDataSharing
                    busy: pages.session ? pages.session.isUpdatingUsageDataSharing : false
                    switchAction: pages.pageState.hasCourseSiteSession
                                  ? (on) => pages.pageState.setUsageDataSharing(on) : null
                }
            }
        }
    }

    readonly property Component appearancePage: Component {
        UserSettingsDetailPage {
            id: appearance
            objectName: "user-settings-page-appearance"
            UserAppearanceSettings {
                width: parent.width
                pageState: pages.pageState
                themeModeController: pages.themeModeController
                onToastRequested: (text, kind) => pages.toast(appearance, text, kind)
            }
        }
    }

    readonly property Component aboutPage: Component {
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
                    trailingText: pages.pageState.versionLabel
                    loading: pages.pageState.isLoadingVersion
                    tapAction: () => ZuviAdaptiveModal.open(pages.versionSheet, about, 520, 480, "版本信息",
                        {contentKey: "user-version-info-modal", showDragHandle: false,
                         bottomSheetBackgroundColor: "transparent"})
                }
                UserActionTile {
                    id: updateTile
                    objectName: "app-update-check-tile"
                    width: parent.width
                    iconRole: "app_update"
                    title: "检查更新"
                    trailingText: pages.updateController ? pages.updateController.statusLabel : ""
                    busy: pages.updateController ? pages.updateController.isBusy : false
                    tapAction: pages.updateController ? () => {
                        pages.pageState.checkForUpdates(pages.updateController).then((outcome) => {
                            if (!updateTile.visible)
                                return
                            if (outcome === "available")
                                AppUpdateModal.show(updateTile, pages.updateController, pages.pageState.versionLabel)
                            else if (outcome === "upToDate")
                                pages.toast(updateTile, "当前已是最新版本", "info")
                            else if (outcome === "unsupported")
                                pages.toast(updateTile, "当前平台不支持官网更新检查", "warning")
                            else
                                pages.toast(updateTile, "检查更新失败", "danger")
                        })
                    } : null
                }
            }
        }
    }

    readonly property Component versionSheet: Component {
        UserVersionSheet {
            pageState: pages.pageState
        }
    }

    readonly property Component accountPage: Component {
        UserSettingsDetailPage {
            id: account
            objectName: "user-settings-page-account"
            UserActionPanel {
                width: parent.width
                UserActionTile {
                    objectName: "ios-biometric-protection-setting"
                    readonly property string kind: pages.protectionController ? pages.protectionController.biometricType : ""
                    readonly property string label: pages.protectionController ? pages.protectionController.switchLabel
                                                                                  : "生物识别保护"
                    visible: pages.pageState.platformIsIos
                    width: parent.width
                    iconRole: kind === "touchId" ? "fingerprint" : "face_unlock"
                    title: label
                    switchValue: pages.protectionController ? pages.protectionController.isEnabled : false
                    loading: pages.protectionController ? pages.protectionController.isLoading : false
                    busy: pages.protectionController ? pages.protectionController.isAuthenticating : false
                    switchAction: pages.protectionController ? (on) => {
                        const title = label
                        pages.protectionController.requestEnabled(on).then((message) => {
                            if (message)
                                pages.toast(account, message, "warning")
                            else
                                pages.toast(account, title + "已" + (on ? "开启" : "关闭"), "success")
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
                        ZuviAdaptiveModal.open(pages.disableConfirm, account, 240, 380, "停用Pirra？",
                                               {contentKey: "user-disable-assistant-confirm", showDragHandle: false})
                            .then((answer) => {
                                if (answer === true && account.visible && typeof pages.disableAssistant === "function")
                                    pages.disableAssistant()
                            })
                    }
                }
                UserActionTile {
                    objectName: "user-logout-tile"
                    width: parent.width
                    iconRole: "logout"
                    title: "退出登录"
                    destructive: true
                    tapAction: pages.pageState.canLogout ? () => pages.pageState.logout() : null
                }
            }
        }
    }

    readonly property Component disableConfirm: Component {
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
