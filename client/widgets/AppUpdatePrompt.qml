import QtQuick
import QtQuick.Layouts
import Velmira.Theme
import Velmira.AppServices

// The "软件更新" modal. showAppUpdateModal makes one of these per opening,
// with its model, and opens `content` as an adaptive modal.
QtObject {
    id: launcher

    required property AppUpdateModalModel model

    readonly property Component content: Component {
        ZuviModalFrame {
            id: frame

            readonly property AppUpdateModalModel model: launcher.model

            title: "软件更新"
            iconRole: "app_update"

            Connections {
                target: frame.model
                function onCloseRequested() { ZuviAdaptiveModal.close(frame) }
            }

            body: ColumnLayout {
                spacing: ZuviTheme.tokens.spaceMd

                Flickable {
                    id: bodyFlick
                    objectName: "app-update-body"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    Layout.preferredHeight: bodyColumn.implicitHeight
                    implicitWidth: bodyColumn.implicitWidth
                    contentWidth: width
                    contentHeight: bodyColumn.implicitHeight
                    boundsBehavior: Flickable.StopAtBounds
                    clip: true
                    // Assistive technology reads out the body's changes.
                    Accessible.role: Accessible.StatusBar
                    Accessible.name: frame.model.statusText

                    ColumnLayout {
                        id: bodyColumn
                        width: bodyFlick.width
                        spacing: ZuviTheme.tokens.spaceMd

                        RowLayout {
                            objectName: "app-update-version-row"
                            visible: frame.model.hasRelease
                            spacing: ZuviTheme.tokens.spaceSm
                            ZuviText {
                                objectName: "app-update-installed-version"
                                visible: frame.model.installedVersionLabel !== ""
                                text: frame.model.installedVersionLabel
                                textStyle: "bodyLarge"
                                color: ZuviTheme.tokens.textSecondary
                            }
                            ZuviIcon {
                                visible: frame.model.installedVersionLabel !== "" && ZuviIcons.glyph(role) !== ""
                                role: "arrow_forward"
                                size: 18
                            }
                            ZuviText {
                                objectName: "app-update-version"
                                text: frame.model.versionLabel
                                textStyle: "bodyLarge"
                                weight: Font.Bold
                            }
                        }

                        Repeater {
                            model: frame.model.releaseNotes
                            delegate: RowLayout {
                                id: rowLayoutDelegate
                                required property string modelData
                                Layout.fillWidth: true
                                spacing: ZuviTheme.tokens.spaceSm
                                ZuviText {
                                    Layout.alignment: Qt.AlignTop
                                    text: "•"
                                    textStyle: "bodyMedium"
                                }
                                ZuviText {
                                    objectName: "app-update-note"
                                    Layout.fillWidth: true
                                    text: rowLayoutDelegate.modelData
                                    textStyle: "bodyMedium"
                                }
                            }
                        }

                        RowLayout {
                            objectName: "app-update-status"
                            visible: frame.model.status !== ""
                            Layout.fillWidth: true
                            spacing: ZuviTheme.tokens.spaceSm
                            ZuviProgressRing {
                                objectName: "app-update-spinner"
                                visible: frame.model.status === "checking"
                                implicitWidth: 18
                                implicitHeight: 18
                                strokeWidth: 2
                            }
                            ZuviIcon {
                                visible: frame.model.status !== "checking" && ZuviIcons.glyph(role) !== ""
                                role: frame.model.status === "available" ? "download"
                                      : frame.model.status === "upToDate" ? "success" : "warning"
                                size: 18
                                color: frame.model.status === "available" ? ZuviTheme.tokens.brandText
                                       : frame.model.status === "upToDate" ? ZuviTheme.tokens.successText
                                       : ZuviTheme.tokens.warningText
                            }
                            ZuviText {
                                objectName: "app-update-status-text"
                                Layout.fillWidth: true
                                // Spoken as it shows and as it changes.
                                Accessible.role: Accessible.Notification
                                text: frame.model.statusText
                                textStyle: "bodyMedium"
                                color: ZuviTheme.tokens.textSecondary
                            }
                        }
                    }
                }

                RowLayout {
                    objectName: "app-update-actions"
                    visible: frame.model.actionSet !== ""
                    Layout.fillWidth: true
                    spacing: ZuviTheme.tokens.spaceSm
                    Item { Layout.fillWidth: true }
                    AppActionButton {
                        objectName: "app-update-later"
                        visible: frame.model.actionSet === "available"
                        text: "稍后"
                        onClicked: ZuviAdaptiveModal.close(frame)
                    }
                    AppActionButton {
                        objectName: "app-update-open-website"
                        visible: frame.model.actionSet === "available"
                        filled: true
                        iconRole: "download"
                        text: "前往官网下载"
                        onClicked: frame.model.openWebsite()
                    }
                    AppActionButton {
                        objectName: "app-update-retry"
                        visible: frame.model.actionSet === "failed"
                        filled: true
                        iconRole: "refresh"
                        text: "重试"
                        onClicked: frame.model.retry()
                    }
                }
            }
        }
    }
}
