import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmira.Theme
import Velmira.Web
import Velmira.ShellCore
import Velmira.AppServices

// The campus wall in the embedded browser, with refresh, back, clearing the
// site's login and its privacy page.
Rectangle {
    id: page

    readonly property alias state: wallState

    objectName: "roririCampusWallPage"
    color: ZuviTheme.tokens.canvas
    focus: true

    RoririCampusWallPageState {
        id: wallState
        page: page
        onCloseRequested: ZuviNavigation.pop(page)
    }

    Component.onDestruction: wallState.close()
    Keys.onEscapePressed: wallState.back()

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            Layout.fillWidth: true
            implicitHeight: 56
            color: ZuviTheme.tokens.surface
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: ZuviTheme.tokens.spaceSm
                anchors.rightMargin: ZuviTheme.tokens.spaceSm
                spacing: ZuviTheme.tokens.spaceXs
                ZuviIconButton {
                    objectName: "roririBack"
                    iconRole: "back"
                    tooltip: "返回"
                    onClicked: wallState.back()
                }
                ZuviText {
                    Layout.fillWidth: true
                    text: "vu校园墙"
                    textStyle: "titleMedium"
                    maximumLineCount: 1
                }
                ZuviIconButton {
                    objectName: "roririRefresh"
                    iconRole: "refresh"
                    tooltip: "刷新"
                    onClicked: wallState.reload()
                }
                ZuviIconButton {
                    id: menuButton
                    objectName: "roririMenu"
                    iconRole: "more"
                    tooltip: "更多"
                    onClicked: menu.open()
                    Menu {
                        id: menu
                        objectName: "roririMenuPopup"
                        y: menuButton.height
                        MenuItem {
                            objectName: "roririPrivacy"
                            text: "vu隐私政策"
                            onTriggered: wallState.openPrivacyPolicy()
                        }
                        MenuItem {
                            objectName: "roririClear"
                            text: "清除vu登录数据"
                            onTriggered: confirm.visible = true
                        }
                    }
                }
            }
        }
        ZuviDivider { Layout.fillWidth: true }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            NativeMirrorWebView {
                objectName: "roririWebView"
                anchors.fill: parent
                initialUrl: wallState.baseUrl
                session: wallState.snapshot
                controller: wallState.controller
                canReload: true
                onReloadRequested: wallState.reload()
                participatesInSessionCleanup: false
                persistentProfileName: "velmira_roriri"
                observeLoginCodes: true
                loginCodeObserverOrigin: wallState.baseUrl
                resourceOnlyDomains: wallState.resourceOnlyDomains
                upgradeInsecureResourceHosts: wallState.upgradeInsecureResourceHosts
                siteDataDomains: wallState.siteDomains
                onLoginCodeDetected: wallState.loginCodeDetected()
                errorTitle: "vu校园墙加载失败"
                errorMessage: "请检查网络后重新加载。"
                allowExternalHttpsNavigation: false
                showLoadingProgress: true
            }

            // The login-code card; the desktop browser never reports a code.
            ZuviSurfaceCard {
                objectName: "roririLoginCodeCard"
                visible: wallState.loginCodeShown
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                anchors.margins: 12
                padding: 12
                RowLayout {
                    spacing: 12
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        ZuviText { text: "微信授权登录"; weight: 700 }
                        ZuviText {
                            Layout.fillWidth: true
                            text: "先保存小程序码并打开微信，在扫一扫中从相册识别；授权后返回即可继续登录。"
                            font.pixelSize: 12
                            wrapMode: Text.Wrap
                        }
                    }
                    AppActionButton {
                        objectName: "roriri-save-code-open-wechat"
                        filled: true
                        iconRole: wallState.busy ? "" : "wechat"
                        text: "保存并打开微信"
                        enabled: !wallState.busy
                        onClicked: wallState.saveCodeAndOpenWechat()
                    }
                }
            }
        }
    }

    // The confirmation before the site's login is cleared.
    Rectangle {
        id: confirm
        objectName: "roririClearDialog"
        anchors.fill: parent
        visible: false
        color: "#66000000"
        MouseArea { anchors.fill: parent; onClicked: confirm.visible = false }
        ZuviSurfaceCard {
            anchors.centerIn: parent
            width: Math.min(parent.width - 48, 400)
            padding: ZuviTheme.tokens.spaceXl
            ColumnLayout {
                width: parent.width
                spacing: ZuviTheme.tokens.spaceMd
                ZuviText { text: "清除vu登录数据？"; textStyle: "titleMedium" }
                ZuviText {
                    Layout.fillWidth: true
                    text: "这只会清除vu校园墙在本机保存的网页登录状态，不影响学校账号。"
                    wrapMode: Text.Wrap
                }
                RowLayout {
                    Layout.alignment: Qt.AlignRight
                    AppActionButton {
                        objectName: "roririClearCancel"
                        text: "取消"
                        onClicked: confirm.visible = false
                    }
                    AppActionButton {
                        objectName: "roririClearConfirm"
                        filled: true
                        text: "清除"
                        onClicked: {
                            confirm.visible = false
                            wallState.clearLoginData()
                        }
                    }
                }
            }
        }
    }
}
