import QtQuick
import Velmira.Theme
import Velmira.Assistant

// One block of running text: plain text with formats set from C++, action
// links hit-tested from their ranges and offered as accessible buttons.
Item {
    id: root

    property string source
    property var actionIds: []
    property real pixelSize: 15
    property real codePixelSize: 13
    property int weight: Font.Normal
    property color color: ZuviTheme.tokens.textPrimary
    readonly property alias plainText: spans.plainText

    signal actionActivated(string actionId)

    implicitHeight: edit.implicitHeight
    implicitWidth: edit.implicitWidth

    TextEdit {
        id: edit
        objectName: "markdown-span-text"
        width: root.width
        readOnly: true
        selectByMouse: false
        activeFocusOnPress: false
        textFormat: TextEdit.PlainText
        wrapMode: TextEdit.Wrap
        font.family: ZuviFonts.textFamily
        font.pixelSize: root.pixelSize
        font.weight: root.weight
        color: root.color
        Accessible.role: Accessible.StaticText
        Accessible.name: spans.plainText
    }
    SafeMarkdownText {
        id: spans
        target: edit
        source: root.source
        actionIds: root.actionIds
        codePixelSize: root.codePixelSize
        lineHeight: 1.55
        linkColor: ZuviTheme.tokens.brandText
        codeColor: ZuviTheme.tokens.textPrimary
        codeBackground: ZuviTheme.tokens.surfaceMuted
    }
    MouseArea {
        anchors.fill: edit
        hoverEnabled: spans.links.length > 0
        enabled: spans.links.length > 0
        cursorShape: containsMouse && spans.actionIdAt(edit.positionAt(mouseX, mouseY)) !== ""
                     ? Qt.PointingHandCursor : Qt.ArrowCursor
        onClicked: (mouse) => {
            const id = spans.actionIdAt(edit.positionAt(mouse.x, mouse.y))
            if (id !== "")
                root.actionActivated(id)
        }
    }
    // Each action link as a button for keyboard and assistive technology,
    // laid over the link's first line.
    Repeater {
        model: spans.links
        delegate: Item {
            required property var modelData
            // Listed first so the rectangles follow the text and its layout.
            readonly property rect first: (edit.text, edit.width, edit.contentHeight,
                                           edit.length >= modelData.end ? edit.positionToRectangle(modelData.start)
                                                                        : Qt.rect(0, 0, 0, 0))
            readonly property rect last: (edit.text, edit.width, edit.contentHeight,
                                          edit.length >= modelData.end ? edit.positionToRectangle(modelData.end)
                                                                       : Qt.rect(0, 0, 0, 0))
            objectName: "markdown-action-link-" + modelData.actionId
            x: first.x
            y: first.y
            width: Math.max(8, last.y === first.y ? last.x - first.x : root.width - first.x)
            height: first.height
            activeFocusOnTab: true
            Accessible.role: Accessible.Button
            Accessible.name: modelData.label
            Accessible.onPressAction: root.actionActivated(modelData.actionId)
            Keys.onPressed: (event) => {
                if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
                    event.accepted = true
                    root.actionActivated(modelData.actionId)
                }
            }
            ZuviFocusRing { shown: parent.activeFocus; cornerRadius: 4 }
        }
    }
}
