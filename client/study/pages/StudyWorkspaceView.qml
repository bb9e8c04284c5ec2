import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmira.Theme
import Velmira.StudyState
import Velmira.StudyViewer
import Velmira.StudyWorkspace

// The whole content of a study window: the tab strip, the active document's
// pane (viewer and organisation panel) and the assistant column.
Item {
    id: view

    required property StudyWorkspaceState workspace
    property string placeholder: "课件无法预览"
    // A dragged tab that no tab accepted: the box's top-left corner in the window.
    signal externalDrop(string key, real x, real y)

    readonly property StudyWorkspaceTabController tabs: workspace.tabs
    readonly property StudyDocumentRuntime activeRuntime: tabs && tabs.count > 0 ? workspace.runtimeFor(tabs.activeKey !== "" ? tabs.activeKey : tabs.keys[0]) : null
    property string dragKey: ""

    // Panes stay alive while their tab exists, whatever the tab order.
    ListModel { id: paneModel }
    function syncPanes() {
        const keys = view.tabs.keys
        for (let i = paneModel.count - 1; i >= 0; --i) {
            if (keys.indexOf(paneModel.get(i).key) < 0)
                paneModel.remove(i)
        }
        for (const key of keys) {
            let found = false
            for (let i = 0; i < paneModel.count; ++i)
                found = found || paneModel.get(i).key === key
            if (!found)
                paneModel.append({ key: key })
        }
    }
    Connections {
        target: view.tabs
        function onChanged() { view.syncPanes() }
    }
    Component.onCompleted: syncPanes()

    ZuviText {
        anchors.centerIn: parent
        visible: view.tabs.count === 0
        text: view.placeholder
    }

    ColumnLayout {
        objectName: "quorel-study-mode"
        anchors.fill: parent
        spacing: 0
        visible: view.tabs.count > 0

        // ---- Tab strip --------------------------------------------------------
        Rectangle {
            id: strip
            objectName: "study-tab-strip"
            Layout.fillWidth: true
            Layout.preferredHeight: 34
            color: ZuviTheme.tokens.surface
            Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: ZuviTheme.tokens.border }

            ListView {
                id: tabList
                anchors.left: parent.left
                anchors.leftMargin: 6
                anchors.right: filesButton.left
                height: parent.height
                orientation: ListView.Horizontal
                spacing: 2
                clip: true
                interactive: view.dragKey === ""
                model: view.tabs.keys
                delegate: Item {
                    id: tab
                    required property string modelData
                    required property int index
                    readonly property string key: modelData
                    readonly property string title: view.tabs.titles[index] || ""
                    readonly property bool active: view.tabs.activeKey === key
                    readonly property bool dragged: view.dragKey === key
                    objectName: "study-tab-" + key
                    width: dragged ? 80 : Math.min(182, label.implicitWidth + 44 + (closeButton.visible ? 22 : 0))
                    height: 34
                    Accessible.role: Accessible.Button
                    Accessible.name: title + "，可拖动合并或拆分窗口"
                    Accessible.selected: active

                    Rectangle {
                        anchors.fill: parent
                        visible: !tab.dragged
                        color: tab.active ? ZuviTheme.tokens.surfaceMuted : "transparent"
                        Rectangle {
                            visible: tab.active
                            anchors.bottom: parent.bottom
                            width: parent.width; height: 2
                            color: ZuviTheme.tokens.textPrimary
                        }
                        RowLayout {
                            anchors.fill: parent
                            anchors.leftMargin: 8
                            anchors.rightMargin: 4
                            spacing: 4
                            ZuviIcon { role: "activity_resource"; size: 16; color: ZuviTheme.tokens.textSecondary }
                            ZuviText {
                                id: label
                                Layout.fillWidth: true
                                text: tab.title
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                textStyle: "labelMedium"
                            }
                            ZuviIconButton {
                                id: closeButton
                                objectName: "study-tab-close-" + tab.key
                                visible: view.tabs.count > 1
                                implicitWidth: 22; implicitHeight: 22
                                iconRole: "close"
                                iconSize: 14
                                tooltip: "关闭文件"
                                onClicked: view.workspace.closeTab(tab.key)
                            }
                        }
                    }
                    TapHandler { onTapped: view.tabs.activate(tab.key) }
                    DragHandler {
                        id: drag
                        target: null
                        enabled: view.dragKey === "" || view.dragKey === tab.key
                        property point grab
                        onActiveChanged: {
                            if (active) {
                                grab = tab.mapFromItem(null, centroid.scenePressPosition.x, centroid.scenePressPosition.y)
                                view.dragKey = tab.key
                                dragBox.title = tab.title
                                dragBox.move(centroid.scenePosition, grab)
                                dragBox.Drag.active = true
                            } else if (view.dragKey === tab.key) {
                                const result = dragBox.Drag.drop()
                                dragBox.Drag.active = false
                                const key = view.dragKey
                                const corner = dragBox.mapToItem(null, 0, 0)
                                view.dragKey = ""
                                if (result === Qt.IgnoreAction)
                                    view.externalDrop(key, corner.x, corner.y)
                            }
                        }
                        onCentroidChanged: if (active) dragBox.move(centroid.scenePosition, grab)
                    }
                    DropArea {
                        anchors.fill: parent
                        keys: ["study-tab"]
                        onEntered: drag => drag.accepted = view.dragKey !== "" && view.dragKey !== tab.key
                        onDropped: drop => {
                            if (view.dragKey === "" || view.dragKey === tab.key)
                                return
                            view.tabs.moveBefore(view.dragKey, tab.key)
                            drop.accept(Qt.MoveAction)
                        }
                    }
                }
            }
            ZuviIconButton {
                id: filesButton
                objectName: "study-files-button"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                implicitWidth: 30; implicitHeight: 30
                iconRole: "clock"
                iconSize: 16
                tooltip: "学业记录"
                onClicked: filesDialog.open()
            }
        }

        // ---- Document area, divider, assistant column --------------------------
        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 0

            Item {
                id: documents
                Layout.fillWidth: true
                Layout.fillHeight: true
                Repeater {
                    model: paneModel
                    delegate: StudyDocumentPane {
                        required property string key
                        anchors.fill: parent
                        visible: view.activeRuntime !== null && view.activeRuntime.key === key
                        workspace: view.workspace
                        runtime: view.workspace.runtimeFor(key)
                        placeholder: view.placeholder
                    }
                }
            }
            StudyDivider {
                Layout.fillHeight: true
                thickness: 7
                onDragged: dx => view.workspace.dragAssistantDivider(dx)
            }
            Rectangle {
                Layout.preferredWidth: view.workspace.assistantWidth
                Layout.fillHeight: true
                color: ZuviTheme.tokens.surface
                StudyQuestionPane {
                    anchors.fill: parent
                    runtime: view.activeRuntime
                    visible: view.activeRuntime !== null
                }
            }
        }
    }

    // The box a dragged tab carries, kept at its grab offset from the pointer.
    Rectangle {
        id: dragBox
        objectName: "study-tab-drag-box"
        property string title
        visible: view.dragKey !== ""
        width: 168; height: 31
        radius: 6
        color: ZuviTheme.tokens.surface
        border.color: ZuviTheme.tokens.textPrimary
        z: 100
        Drag.keys: ["study-tab"]
        Drag.hotSpot.x: width / 2
        Drag.hotSpot.y: height / 2
        function move(scenePoint, grab) {
            const p = view.mapFromItem(null, scenePoint.x, scenePoint.y)
            x = p.x - grab.x
            y = p.y - grab.y
        }
        ZuviText {
            anchors.fill: parent
            anchors.margins: 6
            verticalAlignment: Text.AlignVCenter
            text: dragBox.title
            elide: Text.ElideRight
        }
    }

    // ---- All study files ------------------------------------------------------
    Popup {
        id: filesDialog
        objectName: "study-files-dialog"
        modal: true
        anchors.centerIn: parent
        width: Math.min(580, view.width - 48)
        height: Math.min(560, view.height - 48)
        property var rows: []
        onAboutToShow: rows = view.workspace.allStudyFileRows()
        background: Rectangle { color: ZuviTheme.tokens.surface; radius: ZuviTheme.tokens.radiusMd; border.color: ZuviTheme.tokens.border }
        contentItem: ColumnLayout {
            spacing: 8
            RowLayout {
                Layout.fillWidth: true
                ZuviText { Layout.fillWidth: true; text: "学业模式"; textStyle: "titleMedium" }
                ZuviIconButton { iconRole: "close"; tooltip: "关闭"; onClicked: filesDialog.close() }
            }
            ZuviText {
                Layout.alignment: Qt.AlignHCenter
                visible: filesDialog.rows.length === 0
                text: "暂无学业记录"
            }
            ListView {
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true
                model: filesDialog.rows
                delegate: ItemDelegate {
                    id: fileEntry
                    required property var modelData
                    objectName: "study-file-" + modelData.key
                    width: ListView.view.width
                    contentItem: RowLayout {
                        ZuviIcon { role: "activity_resource"; size: 18; color: ZuviTheme.tokens.textSecondary }
                        ZuviText { Layout.fillWidth: true; text: fileEntry.modelData.title; elide: Text.ElideRight }
                        ZuviIcon { role: "arrow_forward"; size: 16; color: ZuviTheme.tokens.textMuted }
                    }
                    onClicked: {
                        filesDialog.close()
                        view.workspace.openStudyFile(fileEntry.modelData.key)
                    }
                }
            }
        }
    }
}
