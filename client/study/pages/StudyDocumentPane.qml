import QtQuick
import QtQuick.Controls
import Velmira.Theme
import Velmira.StudyViewer
import Velmira.StudyWorkspace

// One open document: its preparation, then the viewer with the organisation
// panel under it.
Item {
    id: pane

    required property StudyWorkspaceState workspace
    required property StudyDocumentRuntime runtime
    property string placeholder: "课件无法预览"

    objectName: "study-document-" + (runtime ? runtime.key : "")
    Component.onCompleted: if (runtime) runtime.prepare()

    ZuviLoadingState {
        anchors.centerIn: parent
        visible: pane.runtime && pane.runtime.preparation === "preparing"
        message: "正在同步学业文件"
        Accessible.name: "正在同步学业文件"
    }
    Column {
        anchors.centerIn: parent
        spacing: 12
        visible: pane.runtime && pane.runtime.preparation === "failed"
        ZuviText {
            objectName: "study-preparation-failure"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(pane.width - 48, 520)
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: pane.runtime ? pane.runtime.preparationFailure : ""
        }
        Button {
            objectName: "study-preparation-retry"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: !(pane.runtime && pane.runtime.assistantOff)
            text: "重试"
            onClicked: pane.runtime.retry()
        }
        // Switched off since the window opened: the way back on.
        Button {
            objectName: "study-preparation-enable-assistant"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: pane.runtime !== null && pane.runtime.assistantOff
            text: "启用Pirra"
            Accessible.name: text
            onClicked: pane.runtime.enableAssistantDetached()
        }
    }
    Loader {
        anchors.fill: parent
        active: pane.runtime && pane.runtime.preparation === "ready"
        sourceComponent: StudyDocumentViewer {
            title: pane.runtime.title
            bytes: pane.runtime.bytes
            contentType: pane.runtime.contentType
            sink: pane.runtime
            placeholder: pane.placeholder
            thumbnailWidth: pane.workspace.thumbnailWidth
            onThumbnailDividerDragged: dx => pane.workspace.dragThumbnailDivider(dx)
            organizationPanel: Component {
                StudyOrganizationPanel {
                    workspace: pane.workspace
                    runtime: pane.runtime
                }
            }
        }
    }
}
