import QtQuick
import QtQuick.Templates as T
import Velmira.Theme

// The popup behind ZuviAdaptiveModal: a centred dialog or a bottom sheet.
// ZuviAdaptiveModal sets it up, puts the builder's content into
// contentHolder and waits for `finished`.
T.Popup {
    id: host

    property string presentation: "dialog"
    property real dialogWidth: 560
    property real dialogMaxHeight: 600
    property string label
    property string contentKey
    property bool showDragHandle: true
    property bool fullHeightSheet: false
    property bool dismissible: true
    property bool hasSheetBackground: false
    property color sheetBackground: "transparent"
    property bool liquidGlass: false
    property Item content: null
    property var result: undefined
    property real dragOffset: 0
    readonly property alias contentHolder: holder
    readonly property bool isDialog: presentation === "dialog"
    readonly property var tokens: ZuviTheme.tokens
    readonly property var components: ZuviTheme.components
    readonly property real windowWidth: parent ? parent.width : 0
    readonly property real windowHeight: parent ? parent.height : 0
    readonly property real contentImplicitHeight: content ? content.implicitHeight : 0
    readonly property real handleSpace: !isDialog && showDragHandle
                                        ? components.bottomSheet.dragHandleHeight + 2 * components.bottomSheet.dragHandleMargin
                                        : 0
    readonly property real dialogInset: components.dialog.insetFromEdge

    signal finished(var result)

    function finish(value) {
        result = value
        close()
    }

    onClosed: finished(result)

    modal: true
    dim: true
    focus: true
    padding: 0
    closePolicy: dismissible ? T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutside : T.Popup.CloseOnEscape

    width: isDialog ? Math.max(0, Math.min(dialogWidth, windowWidth - 2 * dialogInset))
                    : Math.min(windowWidth, components.bottomSheet.maxWidth)
    height: isDialog ? Math.max(0, Math.min(contentImplicitHeight, dialogMaxHeight, windowHeight - 2 * dialogInset))
                     : Math.min(handleSpace + contentImplicitHeight,
                                windowHeight * (fullHeightSheet ? 1 : components.bottomSheet.maxHeightFraction))
    x: (windowWidth - width) / 2
    y: isDialog ? (windowHeight - height) / 2 : windowHeight - height + dragOffset

    T.Overlay.modal: Rectangle {
        color: host.isDialog ? host.components.dialog.barrier : host.components.bottomSheet.barrier
    }

    background: Rectangle {
        color: host.isDialog ? host.components.dialog.background
                             : host.hasSheetBackground ? host.sheetBackground
                             : host.liquidGlass ? "transparent" : host.components.bottomSheet.background
        radius: host.isDialog ? host.components.dialog.radius : host.components.bottomSheet.radius
        border.width: host.isDialog ? 1 : 0
        border.color: host.components.dialog.outline
        // A sheet's bottom corners are square.
        Rectangle {
            visible: !host.isDialog
            anchors.bottom: parent.bottom
            width: parent.width
            height: parent.radius
            color: parent.color
        }
    }

    contentItem: Item {
        objectName: host.isDialog ? "zuvi-adaptive-modal-dialog" : "zuvi-adaptive-modal-bottom-sheet"
        clip: true

        Rectangle {
            objectName: "zuvi-adaptive-modal-drag-handle"
            visible: !host.isDialog && host.showDragHandle
            anchors.horizontalCenter: parent.horizontalCenter
            y: host.components.bottomSheet.dragHandleMargin
            width: host.components.bottomSheet.dragHandleWidth
            height: host.components.bottomSheet.dragHandleHeight
            radius: height / 2
            color: host.components.bottomSheet.dragHandle
        }

        // Names the modal for accessibility and carries the caller's key.
        FocusScope {
            objectName: host.contentKey !== "" ? host.contentKey : "zuvi-adaptive-modal-content"
            y: host.handleSpace
            width: parent.width
            height: parent.height - y
            focus: true
            Accessible.role: Accessible.Dialog
            Accessible.name: host.label

            Item {
                id: holder
                anchors.fill: parent
            }
        }

        DragHandler {
            enabled: !host.isDialog
            target: null
            xAxis.enabled: false
            onTranslationChanged: host.dragOffset = Math.max(0, translation.y)
            onActiveChanged: {
                if (active)
                    return
                const fling = centroid.velocity.y > 700
                if (fling || host.dragOffset > host.height / 2)
                    host.finish(undefined)
                else
                    host.dragOffset = 0
            }
        }
    }

    onContentChanged: {
        if (!content)
            return
        content.anchors.fill = holder
        content.forceActiveFocus()
    }
    // Once it shows, the keyboard starts on its first control (unless the
    // content put it on one of its own).
    onOpened: if (content) ZuviFocus.toFirstControl(content)
}
