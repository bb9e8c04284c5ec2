import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmira.Theme
import Velmira.PdfView
import Velmira.StudyViewer

// One prepared study document: page thumbnails, a divider and the selected
// page (PDF, PPTX slides, or a placeholder for anything else), with the
// organisation panel underneath.
Item {
    id: root

    property string title
    property var bytes
    property string contentType
    property QtObject sink
    property string placeholder: "课件无法预览"
    property real thumbnailWidth: 220
    // Shown under the page view.
    property Component organizationPanel
    signal thumbnailDividerDragged(real dx)

    readonly property alias viewerState: viewer

    StudyDocumentViewerState {
        id: viewer
        title: root.title
        bytes: root.bytes
        contentType: root.contentType
        sink: root.sink
        Component.onCompleted: begin()
    }

    // After every frame that shows the document: the access, and page 1.
    Connections {
        target: root.Window.window
        enabled: root.visible
        function onFrameSwapped() { viewer.viewerReady() }
    }
    Timer {
        // Offscreen and hidden windows may swap no frame for a while.
        interval: 50; running: root.visible; repeat: true
        onTriggered: viewer.viewerReady()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Loader {
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: viewer.format === "pdf" ? pdfForm : viewer.format === "pptx" ? pptxForm : singleForm
        }
        Loader {
            Layout.fillWidth: true
            active: root.organizationPanel !== null
            sourceComponent: root.organizationPanel
        }
    }

    component ThumbnailFrame: Item {
        id: frame
        required property int number
        property bool selected: viewer.selectedPage === number
        default property alias preview: box.data
        objectName: "study-page-thumbnail-" + number
        implicitHeight: box.height + label.implicitHeight + 14
        Rectangle {
            anchors.fill: parent
            radius: ZuviTheme.tokens.radiusSm
            color: frame.selected ? ZuviTheme.tokens.surfaceMuted : ZuviTheme.tokens.surface
            border.width: frame.selected ? 1.5 : 1
            border.color: frame.selected ? ZuviTheme.tokens.textPrimary : ZuviTheme.tokens.border
        }
        Rectangle {
            id: box
            x: 6; y: 6
            width: frame.width - 12
            height: width / 1.6
            color: "white"
            clip: true
        }
        ZuviText {
            id: label
            anchors.top: box.bottom
            anchors.topMargin: 2
            anchors.horizontalCenter: parent.horizontalCenter
            text: frame.number
            textStyle: "labelSmall"
            font.bold: true
        }
        TapHandler { onTapped: viewer.selectPage(frame.number) }
    }

    component ThumbnailColumn: Rectangle {
        id: column
        property alias delegate: list.delegate
        property alias count: list.model
        color: ZuviTheme.tokens.surface
        Rectangle { anchors.right: parent.right; width: 1; height: parent.height; color: ZuviTheme.tokens.border }
        ListView {
            id: list
            objectName: "study-page-thumbnail-list"
            anchors.fill: parent
            anchors.margins: 8
            anchors.rightMargin: 9
            spacing: 8
            clip: true
            // Thumbnails exist only near the visible range, and their images with them.
            cacheBuffer: 200
            ScrollBar.vertical: ScrollBar {}
            currentIndex: viewer.selectedPage - 1
            onCurrentIndexChanged: positionViewAtIndex(currentIndex, ListView.Contain)
        }
    }

    Component {
        id: pdfForm
        Item {
            ZuviLoadingState {
                anchors.centerIn: parent
                visible: !viewer.pdf.ready && !viewer.pdf.failed
                message: "正在打开文件"
            }
            ZuviText {
                objectName: "study-pdf-failure"
                anchors.centerIn: parent
                visible: viewer.pdf.failed
                text: viewer.pdf.errorString
            }
            RowLayout {
                anchors.fill: parent
                spacing: 0
                visible: viewer.pdf.ready
                ThumbnailColumn {
                    Layout.preferredWidth: root.thumbnailWidth
                    Layout.fillHeight: true
                    count: viewer.pdf.pageCount
                    delegate: ThumbnailFrame {
                        id: thumbnailFrameDelegate
                        required property int index
                        number: index + 1
                        width: ListView.view.width
                        PdfPageView {
                            // Drawn at the size shown, centred on the white box.
                            readonly property real ratio: viewer.pdf.aspectRatio(thumbnailFrameDelegate.index)
                            width: Math.min(parent.width, parent.height * ratio)
                            height: width / ratio
                            anchors.centerIn: parent
                            document: viewer.pdf
                            page: thumbnailFrameDelegate.index
                        }
                    }
                }
                StudyDivider {
                    Layout.fillHeight: true
                    onDragged: dx => root.thumbnailDividerDragged(dx)
                }
                Rectangle {
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    color: ZuviTheme.tokens.canvas
                    PdfPagesView {
                        id: pages
                        objectName: "study-pdf-pages"
                        anchors.fill: parent
                        spacing: 18
                        topMargin: 18
                        bottomMargin: 18
                        sideMargin: 18
                        maximumPageWidth: 1100
                        cacheBuffer: 0
                        document: viewer.pdf
                        pageNamePrefix: "study-pdf-page-"
                        pageNameBase: 1
                        pageUnderlay: Component {
                            ZuviSoftShadow {
                                shadowOpacity: 0.18
                                offsetY: 5
                                blurRadius: 14
                            }
                        }
                        function reportShownPage() {
                            const index = indexAt(contentX + 1, contentY + height / 3)
                            if (index >= 0)
                                viewer.viewerShowsPage(index + 1)
                        }
                        onKeyboardScrolled: reportShownPage()
                        onContentYChanged: {
                            if (moving || dragging || flicking)
                                reportShownPage()
                        }
                        Connections {
                            target: viewer
                            function onScrollToPage(page) {
                                if (pages.indexAt(pages.width / 2, pages.contentY + pages.height / 3) !== page - 1)
                                    pages.positionViewAtIndex(page - 1, ListView.Beginning)
                            }
                        }
                    }
                }
            }
        }
    }

    component SlideCanvas: Item {
        id: canvas
        required property int page
        property bool thumbnail: false
        readonly property var elements: viewer.pageCount > 0 ? viewer.slideElements(page) : []
        Rectangle { anchors.fill: parent; color: "white" }
        Repeater {
            model: canvas.elements
            delegate: Item {
                id: itemDelegate
                required property var modelData
                x: modelData.left * canvas.width
                y: modelData.top * canvas.height
                width: modelData.width * canvas.width
                height: modelData.height * canvas.height
                clip: true
                Image {
                    visible: itemDelegate.modelData.kind === "picture"
                    anchors.fill: parent
                    fillMode: Image.PreserveAspectFit
                    asynchronous: true
                    // Decoded at the size drawn.
                    sourceSize.width: Math.ceil(Math.min(width, 2048))
                    sourceSize.height: Math.ceil(Math.min(height, 2048))
                    source: itemDelegate.modelData.kind === "picture" ? itemDelegate.modelData.source : ""
                }
                Rectangle {
                    visible: itemDelegate.modelData.kind === "text"
                    anchors.fill: parent
                    color: itemDelegate.modelData.fill !== "" ? itemDelegate.modelData.fill : "transparent"
                    Text {
                        anchors.fill: parent
                        anchors.margins: canvas.thumbnail ? 2 : 6
                        textFormat: Text.PlainText
                        text: itemDelegate.modelData.text
                        color: itemDelegate.modelData.color
                        font.pixelSize: Math.max(1, itemDelegate.modelData.fontSize * canvas.width / 960)
                        font.weight: itemDelegate.modelData.bold ? Font.Bold : Font.Normal
                        lineHeight: 1.15
                        wrapMode: Text.Wrap
                        maximumLineCount: canvas.thumbnail ? 10 : 100000
                        elide: Text.ElideNone
                        clip: true
                    }
                }
            }
        }
    }

    Component {
        id: pptxForm
        Item {
            ZuviLoadingState {
                anchors.centerIn: parent
                visible: viewer.loading
                message: "正在打开文件"
            }
            ZuviText {
                objectName: "study-pptx-failure"
                anchors.centerIn: parent
                width: Math.min(parent.width - 48, 520)
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                visible: viewer.failureText !== ""
                text: viewer.failureText
            }
            RowLayout {
                anchors.fill: parent
                spacing: 0
                visible: viewer.pageCount > 0
                ThumbnailColumn {
                    Layout.preferredWidth: root.thumbnailWidth
                    Layout.fillHeight: true
                    count: viewer.pageCount
                    delegate: ThumbnailFrame {
                        id: thumbnailFrameDelegate2
                        required property int index
                        number: index + 1
                        width: ListView.view.width
                        SlideCanvas {
                            page: thumbnailFrameDelegate2.index + 1
                            thumbnail: true
                            width: Math.min(parent.width, parent.height * viewer.slideAspect)
                            height: width / viewer.slideAspect
                            anchors.centerIn: parent
                        }
                    }
                }
                StudyDivider {
                    Layout.fillHeight: true
                    onDragged: dx => root.thumbnailDividerDragged(dx)
                }
                Rectangle {
                    id: stage
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    color: ZuviTheme.tokens.canvas
                    // A slide read only in part says so above itself.
                    readonly property real noticeSpace: slideNotice.visible ? slideNotice.height + 12 : 0
                    readonly property real available:
                        Math.max(1, Math.min(width - 48, (height - 48 - noticeSpace) * viewer.slideAspect))
                    ZuviNotice {
                        id: slideNotice
                        objectName: "study-pptx-notice"
                        visible: viewer.pageNotice !== ""
                        anchors.top: parent.top
                        anchors.topMargin: 12
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: Math.min(parent.width - 48, 640)
                        kind: "warning"
                        message: viewer.pageNotice
                    }
                    ZuviSoftShadow {
                        anchors.fill: slide
                        shadowOpacity: 0.2
                        offsetY: 6
                        blurRadius: 18
                    }
                    SlideCanvas {
                        id: slide
                        objectName: "study-pptx-slide"
                        page: Math.max(1, viewer.selectedPage)
                        width: stage.available
                        height: width / viewer.slideAspect
                        anchors.centerIn: parent
                        anchors.verticalCenterOffset: stage.noticeSpace / 2
                        Component.onCompleted: viewer.captureItem = slide
                    }
                }
            }
        }
    }

    Component {
        id: singleForm
        RowLayout {
            spacing: 0
            Rectangle {
                Layout.preferredWidth: 220
                Layout.fillHeight: true
                color: ZuviTheme.tokens.surface
                Rectangle { anchors.right: parent.right; width: 1; height: parent.height; color: ZuviTheme.tokens.border }
                ThumbnailFrame {
                    number: 1
                    selected: true
                    x: 8; y: 8
                    width: parent.width - 17
                    ZuviText {
                        anchors.fill: parent
                        anchors.margins: 6
                        horizontalAlignment: Text.AlignHCenter
                        verticalAlignment: Text.AlignVCenter
                        wrapMode: Text.Wrap
                        elide: Text.ElideRight
                        text: root.title
                    }
                }
            }
            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true
                ZuviText {
                    objectName: "study-viewer-placeholder"
                    anchors.centerIn: parent
                    text: root.placeholder
                }
            }
        }
    }
}
