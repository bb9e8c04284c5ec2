import QtQuick
import QtQuick.Controls.Basic as C
import QtQuick.Templates as T
import Velmira.Theme
import Velmira.ShellCore
import Velmira.AssistantScopes
import Velmira.User

// The full-screen student e-card, in fixed light colours whatever the
// theme: portrait, name, the student id's QR code and the info rows, or a
// login button when nobody is signed in. The floating assistant button stays
// hidden while the card is shown.
Rectangle {
    id: page

    property var session: null
    readonly property alias pageState: ecardState
    readonly property color ink: "#0F172A"
    readonly property color infoText: "#334155"
    readonly property color grey: "#94A3B8"

    // The signed-out view's button asks for the user tab after closing.
    signal openUserRequested()

    objectName: "studentEcardPage"
    color: "white"

    StudentEcardPageState {
        id: ecardState
        session: page.session
        presentationController: page.AssistantContextScope.presentationController
        pageItem: page
    }

    // The app bar.
    Rectangle {
        id: appBar
        width: parent.width
        height: 56
        color: "white"
        z: 2
        C.ToolButton {
            objectName: "student-ecard-close"
            x: 4
            anchors.verticalCenter: parent.verticalCenter
            width: 48
            height: 48
            C.ToolTip.text: "关闭"
            C.ToolTip.visible: hovered
            Accessible.name: "关闭"
            contentItem: ZuviIcon {
                role: "close"
                size: 24
                color: page.ink
            }
            background: Item {}
            onClicked: ZuviNavigation.pop(page)
        }
        Text {
            objectName: "student-ecard-title"
            anchors.centerIn: parent
            text: "Zuvi eCard"
            font.family: ZuviFonts.textFamily
            font.pixelSize: 18
            font.weight: Font.Bold
            color: page.ink
        }
    }

    // Signed out.
    T.Button {
        id: loginButton
        Keys.onReturnPressed: loginButton.clicked()
        Keys.onEnterPressed: loginButton.clicked()
        ZuviFocusRing { shown: loginButton.visualFocus }
        objectName: "student-ecard-login"
        visible: !ecardState.loggedIn
        anchors.centerIn: parent
        implicitWidth: loginLabel.implicitWidth + 48
        implicitHeight: 48
        Accessible.name: "登录后查看 eCard"
        background: Rectangle {
            radius: 24
            color: loginButton.pressed ? Qt.darker(page.ink, 1.3) : page.ink
        }
        contentItem: Text {
            id: loginLabel
            text: "登录后查看 eCard"
            font.family: ZuviFonts.textFamily
            font.pixelSize: 16
            font.weight: Font.DemiBold
            color: "white"
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
        }
        onClicked: {
            ZuviNavigation.pop(page)
            page.openUserRequested()
        }
    }

    component InfoRow: Row {
        property string iconRole
        property alias text: label.text
        property alias textObjectName: label.objectName
        width: parent.width
        spacing: 12
        ZuviIcon {
            role: parent.iconRole
            size: 20
            color: page.grey
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            id: label
            width: parent.width - 32
            font.family: ZuviFonts.textFamily
            font.pixelSize: 15
            font.weight: Font.Medium
            color: page.infoText
            elide: Text.ElideRight
            anchors.verticalCenter: parent.verticalCenter
        }
    }

    // Signed in.
    Flickable {
        id: scroller
        objectName: "student-ecard-scroll-view"
        visible: ecardState.loggedIn
        anchors.top: appBar.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        contentHeight: card.height + ZuviAdaptive.floatingButtonRoom
        clip: true

        Column {
            id: card
            readonly property real available: Math.min(scroller.width, 460)
            readonly property real margin: ecardState.sideMargin(available)
            x: (scroller.width - available) / 2 + margin
            y: 10
            width: available - 2 * margin
            spacing: 0

            // Portrait: an oval over light grey.
            Item {
                objectName: "student-ecard-portrait"
                width: 140
                height: 154
                anchors.horizontalCenter: parent.horizontalCenter
                readonly property bool showsPicture: shown.status === Image.Ready

                Canvas {
                    anchors.fill: parent
                    onPaint: {
                        const ctx = getContext("2d")
                        ctx.reset()
                        ctx.fillStyle = "#E2E8F0"
                        ctx.beginPath()
                        ctx.ellipse(0, 0, width, height)
                        ctx.fill()
                    }
                }
                ZuviIcon {
                    objectName: "student-ecard-portrait-placeholder"
                    anchors.centerIn: parent
                    visible: !parent.showsPicture
                    role: "person"
                    size: 54
                    color: page.grey
                }
                // The picture shown stays until the next one has decoded.
                Image {
                    id: shown
                    objectName: "student-ecard-portrait-image"
                    anchors.fill: parent
                    asynchronous: true
                    cache: false
                    fillMode: Image.Stretch
                    smooth: true
                }
                Image {
                    id: incoming
                    visible: false
                    asynchronous: true
                    cache: false
                    source: ecardState.portraitSource
                    onStatusChanged: {
                        if (status === Image.Ready || status === Image.Null || status === Image.Error)
                            shown.source = status === Image.Ready ? source : ""
                    }
                }
                ZuviProgressRing {
                    objectName: "student-ecard-portrait-loading"
                    visible: ecardState.portraitLoading
                    anchors.centerIn: parent
                    width: 28
                    height: 28
                }
                C.RoundButton {
                    objectName: "student-ecard-refresh-photo"
                    visible: !ecardState.portraitLoading && ecardState.portraitSource.length === 0
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    width: 32
                    height: 32
                    C.ToolTip.text: "重新加载照片"
                    C.ToolTip.visible: hovered
                    Accessible.name: "重新加载照片"
                    background: Rectangle { radius: 16; color: page.ink }
                    contentItem: ZuviIcon { role: "refresh"; size: 18; color: "white" }
                    onClicked: ecardState.refreshPortrait()
                }
            }

            Item { width: 1; height: 10 }
            Text {
                objectName: "student-ecard-name"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: ecardState.name
                textFormat: Text.PlainText
                font.family: ZuviFonts.textFamily
                font.pixelSize: 23
                font.weight: Font.Bold
                color: page.ink
                elide: Text.ElideRight
            }
            Item { width: 1; height: 8 }

            Item {
                id: qrBox
                // A code that cannot be drawn (its encoder failed to load)
                // shows the same grey box as a missing student id.
                readonly property bool drawn: ecardState.studentId.length > 0 && qr.moduleCount > 0
                width: parent.width
                height: drawn ? qr.height : 176
                StudentEcardQrCode {
                    id: qr
                    objectName: "student-ecard-qr"
                    visible: qrBox.drawn
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: ecardState.qrSide(scroller.width)
                    height: width
                    text: ecardState.studentId
                    Accessible.role: Accessible.Graphic
                    Accessible.name: "学号二维码 " + ecardState.studentId
                }
                Text {
                    objectName: "student-ecard-qr-unavailable"
                    visible: !qrBox.drawn
                    anchors.centerIn: parent
                    text: ecardState.studentId.length === 0 ? "学号暂不可用" : "二维码暂不可用"
                    font.family: ZuviFonts.textFamily
                    font.pixelSize: 15
                    color: page.grey
                }
            }

            Item { width: 1; height: 12 }
            Column {
                width: parent.width
                spacing: 8
                InfoRow {
                    iconRole: "ecard_identity"
                    textObjectName: "student-ecard-identity"
                    text: ecardState.identity
                }
                InfoRow {
                    objectName: "student-ecard-department"
                    iconRole: "school"
                    textObjectName: "student-ecard-department-value"
                    text: ecardState.college
                }
                InfoRow {
                    objectName: "student-ecard-gender"
                    iconRole: "ecard_gender"
                    textObjectName: "student-ecard-gender-value"
                    text: ecardState.gender
                }
                InfoRow {
                    objectName: "student-ecard-student-id"
                    iconRole: "ecard_student_id"
                    textObjectName: "student-ecard-student-id-value"
                    text: ecardState.studentId.length > 0 ? ecardState.studentId : "--"
                }
                // The residence starts masked each time the row is made.
                Row {
                    id: residenceRow
                    objectName: "student-ecard-residence"
                    property bool revealed: false
                    width: parent.width
                    spacing: 12
                    ZuviIcon {
                        role: "ecard_residence"
                        size: 20
                        color: page.grey
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Text {
                        objectName: "student-ecard-residence-value"
                        width: parent.width - 32 - 36 - 12
                        text: ecardState.residenceText(residenceRow.revealed, ecardState.residence)
                        textFormat: Text.PlainText
                        font.family: ZuviFonts.textFamily
                        font.pixelSize: 15
                        font.weight: Font.Medium
                        color: page.infoText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    C.ToolButton {
                        objectName: "student-ecard-toggle-residence"
                        width: 36
                        height: 36
                        readonly property string tip: residenceRow.revealed ? "隐藏宿舍位置" : "显示宿舍位置"
                        C.ToolTip.text: tip
                        C.ToolTip.visible: hovered
                        Accessible.name: tip
                        background: Item {}
                        contentItem: ZuviIcon {
                            role: residenceRow.revealed ? "visibility_off" : "visibility"
                            size: 20
                            color: page.grey
                        }
                        onClicked: residenceRow.revealed = !residenceRow.revealed
                    }
                }
            }
            Item { width: 1; height: 12 }
            Rectangle {
                width: parent.width
                height: 1
                color: "#E2E8F0"
            }
        }
    }
}
