import QtQuick
import QtQuick.Layouts
import Velmira.Theme
import Velmira.Assistant

// The only renderer of the assistant's text: fenced code, three heading
// levels, lists, quotes and paragraphs, with bold, inline code and action
// links inside running text. Never opens a URL, loads an image or reads
// HTML: everything is plain text with formats set from C++.
Column {
    id: root

    property string text
    // The ids an action link may name (the message's unique action ids).
    property var actionIds: []
    property real sizeFactor: 1

    signal actionActivated(string actionId)

    spacing: 9

    SafeAssistantMarkdownBlocks {
        id: parsed
        text: root.text
    }

    Repeater {
        model: parsed
        delegate: Loader {
            required property var block
            width: root.width
            sourceComponent: block.type === "code" ? codeBlock
                           : block.type === "quote" ? quoteBlock
                           : block.type === "unorderedList" || block.type === "orderedList" ? listBlock
                           : textBlock
        }
    }

    Component {
        id: textBlock
        MarkdownSpanText {
            id: textRoot
            readonly property var block: parent ? parent.block : ({type: "paragraph", text: "", level: 0})
            objectName: "markdown-" + block.type
            width: parent ? parent.width : 0
            source: block.text
            actionIds: root.actionIds
            pixelSize: (block.type === "heading" ? [15, 22, 19, 17][block.level] : 15) * root.sizeFactor
            weight: block.type === "heading" ? 800 : Font.Normal
            codePixelSize: 13 * root.sizeFactor
            onActionActivated: (id) => root.actionActivated(id)
        }
    }

    Component {
        id: quoteBlock
        Rectangle {
            id: quoteRoot
            readonly property var block: parent ? parent.block : ({text: ""})
            objectName: "markdown-quote"
            width: parent ? parent.width : 0
            implicitHeight: quoteText.implicitHeight + 16
            color: ZuviTheme.tokens.surfaceMuted
            Rectangle {
                width: 3
                height: parent.height
                color: ZuviTheme.tokens.border
            }
            MarkdownSpanText {
                id: quoteText
                x: 13
                y: 8
                width: parent.width - 23
                source: quoteRoot.block.text
                actionIds: root.actionIds
                pixelSize: 15 * root.sizeFactor
                codePixelSize: 13 * root.sizeFactor
                color: ZuviTheme.tokens.textSecondary
                onActionActivated: (id) => root.actionActivated(id)
            }
        }
    }

    Component {
        id: listBlock
        Column {
            id: list
            readonly property var block: parent ? parent.block : ({type: "unorderedList", items: []})
            objectName: "markdown-" + block.type
            width: parent ? parent.width : 0
            spacing: 5
            Repeater {
                model: list.block.items
                delegate: Row {
                    id: rowDelegate
                    required property string modelData
                    required property int index
                    width: list.width
                    spacing: 8
                    ZuviText {
                        width: 24
                        horizontalAlignment: Text.AlignRight
                        text: list.block.type === "orderedList" ? (rowDelegate.index + 1) + "." : "•"
                        font.pixelSize: 15 * root.sizeFactor
                        font.weight: 700
                        lineHeight: Math.round(15 * root.sizeFactor * 1.55)
                        color: ZuviTheme.tokens.textPrimary
                    }
                    MarkdownSpanText {
                        width: list.width - 32
                        source: rowDelegate.modelData
                        actionIds: root.actionIds
                        pixelSize: 15 * root.sizeFactor
                        codePixelSize: 13 * root.sizeFactor
                        onActionActivated: (id) => root.actionActivated(id)
                    }
                }
            }
        }
    }

    Component {
        id: codeBlock
        Rectangle {
            id: codeRoot
            readonly property var block: parent ? parent.block : ({text: ""})
            objectName: "markdown-code"
            width: parent ? parent.width : 0
            implicitHeight: code.implicitHeight + 24
            radius: 8
            color: "#0F172A"
            Flickable {
                anchors.fill: parent
                anchors.margins: 12
                contentWidth: code.implicitWidth
                contentHeight: code.implicitHeight
                flickableDirection: Flickable.HorizontalFlick
                boundsBehavior: Flickable.StopAtBounds
                clip: true
                TextEdit {
                    id: code
                    readOnly: true
                    selectByMouse: true
                    textFormat: TextEdit.PlainText
                    wrapMode: TextEdit.NoWrap
                    text: codeRoot.block.text
                    font.family: "monospace"
                    font.pixelSize: 13 * root.sizeFactor
                    color: "#E2E8F0"
                    selectionColor: "#334155"
                }
            }
        }
    }
}
