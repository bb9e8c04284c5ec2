import QtQuick
import QtQuick.Layouts
import Velmira.Theme
import Velmira.Web
import Velmira.AppServices

// One course-site page in the embedded browser with the user's course-site
// login, asked of the session each time the panel (re)loads.
Item {
    id: panel

    property var sessionController: null
    property string url
    readonly property alias state: panelState

    objectName: "mirrorWebViewPanel"

    function reload() { panelState.reload() }

    MirrorWebViewPanelState {
        id: panelState
        sessionController: panel.sessionController
        url: panel.url
    }

    ZuviProgressRing {
        objectName: "mirrorPanelProgress"
        anchors.centerIn: parent
        width: 32
        height: 32
        visible: panelState.loading
    }

    ColumnLayout {
        objectName: "mirrorPanelFailure"
        anchors.centerIn: parent
        width: Math.min(parent.width - 2 * ZuviTheme.tokens.spaceXl, 480)
        visible: !panelState.loading && panelState.failureText !== ""
        spacing: ZuviTheme.tokens.spaceLg
        ZuviText {
            objectName: "mirrorPanelFailureText"
            Layout.fillWidth: true
            text: panelState.failureText
            textStyle: "bodyMedium"
            horizontalAlignment: Text.AlignHCenter
        }
        AppActionButton {
            objectName: "mirrorPanelRetry"
            Layout.alignment: Qt.AlignHCenter
            filled: true
            text: "重试加载"
            onClicked: panelState.reload()
        }
    }

    Repeater {
        model: !panelState.loading && panelState.failureText === "" ? [panelState.viewKey] : []
        delegate: Item {
            x: 16
            y: 16
            width: panel.width - 32
            height: panel.height - 32
            // Rounded corners by clipping the page into the card.
            layer.enabled: false
            clip: true
            // The view's file, and with it the browser engine's module, is
            // read when a page is first shown here, not when a screen that
            // holds this panel is built.
            Loader {
                anchors.fill: parent
                Component.onCompleted: setSource(
                    "qrc:/qt-project.org/imports/Velmira/Web/widgets/NativeMirrorWebView.qml", {
                        objectName: "mirrorPanelView",
                        initialUrl: panelState.resolvedUrl,
                        session: panelState.snapshot,
                        controller: panelState.controller,
                        canReload: true,
                        errorTitle: "学校页面加载失败",
                        errorMessage: "请检查网络后重新建立登录会话。",
                        allowExternalHttpsNavigation: true,
                        showLoadingProgress: true
                    })
                onLoaded: {
                    item.session = Qt.binding(() => panelState.snapshot)
                    item.reloadRequested.connect(() => panelState.reload())
                }
            }
            Rectangle {
                anchors.fill: parent
                color: "transparent"
                radius: 14
                border.color: ZuviTheme.tokens.border
                border.width: 1
            }
        }
    }
}
