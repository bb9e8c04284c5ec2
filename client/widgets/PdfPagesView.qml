import QtQuick
import QtQuick.Controls
import Velmira.Theme
import Velmira.PdfView

// Every page of a PdfViewDocument, one under the other. At zoom 1 a page is
// as wide as the view allows (up to maximumPageWidth); zoomed in, a page
// wider than the view pans sideways by dragging, flicking or the scroll bar.
// With focus: PageUp/PageDown go to the previous/next page, Home/End to the
// first/last one, the arrows scroll, Ctrl +/-/0 zoom. Ctrl + wheel zooms
// around the pointer.
ListView {
    id: view

    property PdfViewDocument document
    property real maximumPageWidth: 960
    property real sideMargin: 24
    // Page items are named pageNamePrefix + their number counted from pageNameBase.
    property string pageNamePrefix
    property int pageNameBase: 0
    // Drawn under each page, at the page's size (a shadow, say).
    property Component pageUnderlay: null
    property bool zoomControlShown: true
    // Room below the zoom control; a page under the main window's floating
    // assistant button lifts it clear of the button.
    property real zoomControlBottomMargin: ZuviTheme.tokens.spaceMd

    property real zoom: 1
    readonly property real minimumZoom: 0.5
    readonly property real maximumZoom: 4
    readonly property real fitWidth: Math.max(1, Math.min(width - 2 * sideMargin, maximumPageWidth))
    readonly property real pageWidth: fitWidth * zoom

    // The user moved through the pages with the keyboard.
    signal keyboardScrolled()

    function zoomIn() { zoomTo(zoom * 1.25) }
    function zoomOut() { zoomTo(zoom / 1.25) }
    function resetZoom() { zoomTo(1) }

    // Zooms keeping the point (viewX, viewY) of the view, by default its
    // centre, over the same spot of the same page.
    function zoomTo(value, viewX, viewY) {
        const next = Math.max(minimumZoom, Math.min(maximumZoom, value))
        if (Math.abs(next - zoom) < 0.001)
            return
        const ax = viewX === undefined ? width / 2 : viewX
        const ay = viewY === undefined ? height / 2 : viewY
        const index = indexAt(contentX + ax, contentY + ay)
        const before = index >= 0 ? itemAtIndex(index) : null
        const within = before ? (contentY + ay - before.y) / before.height : 0
        const across = (contentX + ax) / contentWidth
        zoom = next
        forceLayout()
        const after = index >= 0 ? itemAtIndex(index) : null
        if (after)
            scrollTo(contentX, after.y + within * after.height - ay)
        scrollTo(across * contentWidth - ax, contentY)
    }

    function scrollTo(x, y) {
        contentX = Math.max(0, Math.min(x, contentWidth - width))
        const top = originY - topMargin
        contentY = Math.max(top, Math.min(y, originY + contentHeight + bottomMargin - height))
    }

    // The page at the top edge of the view; the one below when the edge
    // falls in the gap between two.
    function pageAtTop() {
        for (const dy of [1, spacing + 1, topMargin + spacing + 1]) {
            const index = indexAt(contentX + 1, contentY + dy)
            if (index >= 0)
                return index
        }
        return 0
    }

    function showPage(index) {
        positionViewAtIndex(Math.max(0, Math.min(index, count - 1)), ListView.Beginning)
        keyboardScrolled()
    }

    clip: true
    focus: true
    activeFocusOnTab: true
    keyNavigationEnabled: false
    model: document ? document.pageCount : 0
    contentWidth: Math.max(width, pageWidth + 2 * sideMargin)
    flickableDirection: Flickable.AutoFlickDirection
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}
    ScrollBar.horizontal: ScrollBar {
        objectName: "pdfHorizontalScrollBar"
        policy: view.contentWidth > view.width + 0.5 ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff
    }

    delegate: Item {
        id: slot
        required property int index
        width: view.contentWidth
        height: pageItem.height
        Loader {
            anchors.fill: pageItem
            active: view.pageUnderlay !== null
            sourceComponent: view.pageUnderlay
        }
        PdfPageView {
            id: pageItem
            objectName: view.pageNamePrefix + (slot.index + view.pageNameBase)
            x: (slot.width - width) / 2
            width: view.pageWidth
            height: width / view.document.aspectRatio(slot.index)
            document: view.document
            page: slot.index
        }
    }

    Keys.onPressed: event => {
        const control = event.modifiers & Qt.ControlModifier
        const step = 48
        if (control && (event.key === Qt.Key_Plus || event.key === Qt.Key_Equal))
            zoomIn()
        else if (control && event.key === Qt.Key_Minus)
            zoomOut()
        else if (control && event.key === Qt.Key_0)
            resetZoom()
        else if (event.key === Qt.Key_PageDown)
            showPage(pageAtTop() + 1)
        else if (event.key === Qt.Key_PageUp) {
            // Back to the top of a page scrolled into, else to the page before.
            const index = pageAtTop()
            const item = itemAtIndex(index)
            showPage(item && contentY > item.y + 1 ? index : index - 1)
        } else if (event.key === Qt.Key_Home) {
            positionViewAtBeginning()
            scrollTo(contentX, originY - topMargin)
            keyboardScrolled()
        } else if (event.key === Qt.Key_End) {
            // The list lays out the last page first; then past it to the margin.
            positionViewAtEnd()
            scrollTo(contentX, originY + contentHeight + bottomMargin - height)
            keyboardScrolled()
        } else if (event.key === Qt.Key_Down || event.key === Qt.Key_Up) {
            scrollTo(contentX, contentY + (event.key === Qt.Key_Down ? step : -step))
            keyboardScrolled()
        } else if (event.key === Qt.Key_Right || event.key === Qt.Key_Left)
            scrollTo(contentX + (event.key === Qt.Key_Right ? step : -step), contentY)
        else
            return
        event.accepted = true
    }

    // Over the whole view, not the content: Ctrl + wheel zooms anywhere, and
    // a tap gives the view the keyboard. A plain wheel passes to the list.
    Item {
        parent: view
        anchors.fill: parent
        WheelHandler {
            acceptedModifiers: Qt.ControlModifier
            target: null
            onWheel: event => view.zoomTo(view.zoom * Math.pow(1.25, event.angleDelta.y / 120), point.position.x,
                                          point.position.y)
        }
        TapHandler {
            onTapped: view.forceActiveFocus()
        }
    }

    Rectangle {
        objectName: "pdfZoomControl"
        parent: view
        visible: view.zoomControlShown && view.count > 0
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: ZuviTheme.tokens.spaceMd
        anchors.bottomMargin: view.zoomControlBottomMargin
        width: zoomRow.implicitWidth + 8
        height: zoomRow.implicitHeight + 8
        radius: height / 2
        color: ZuviTheme.tokens.surface
        border.color: ZuviTheme.tokens.border
        Row {
            id: zoomRow
            anchors.centerIn: parent
            ZuviIconButton {
                objectName: "pdfZoomOut"
                iconRole: "zoom_out"
                tooltip: "缩小"
                enabled: view.zoom > view.minimumZoom + 0.001
                focusPolicy: Qt.NoFocus
                onClicked: view.zoomOut()
            }
            ZuviText {
                objectName: "pdfZoomLevel"
                anchors.verticalCenter: parent.verticalCenter
                width: 48
                horizontalAlignment: Text.AlignHCenter
                text: Math.round(view.zoom * 100) + "%"
                textStyle: "labelMedium"
            }
            ZuviIconButton {
                objectName: "pdfZoomIn"
                iconRole: "zoom_in"
                tooltip: "放大"
                enabled: view.zoom < view.maximumZoom - 0.001
                focusPolicy: Qt.NoFocus
                onClicked: view.zoomIn()
            }
        }
    }
}
