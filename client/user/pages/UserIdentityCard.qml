import QtQuick
import QtQuick.Layouts
import Velmira.Theme
import Velmira.User

// The frosted identity card: name, progress while the portal profile loads,
// the university logo, major and e-mail. The backdrop is the header picture
// blurred once in C++ and aligned to where the card lies over it.
Item {
    id: card

    required property var pageState
    // The picture behind the card, the size it covers and the card's place in it.
    property string backdropSource: ""
    property size coverSize: Qt.size(0, 0)
    property point coverOffset: Qt.point(0, 0)
    property var tapAction: null
    readonly property bool dark: ZuviTheme.theme.dark
    readonly property var tokens: ZuviTheme.tokens

    objectName: "user-profile-card"
    implicitHeight: content.implicitHeight + 40
    Accessible.role: Accessible.Button
    Accessible.name: pageState.identityLabel

    Rectangle {
        anchors.fill: parent
        anchors.topMargin: 6
        radius: card.tokens.radiusLg
        color: Qt.alpha("black", card.dark ? 0.28 : 0.12)
        opacity: 0.6
    }
    ZuviFrostedImage {
        anchors.fill: parent
        source: card.backdropSource
        coverSize: card.coverSize
        offset: card.coverOffset
        sigma: 24
        radius: card.tokens.radiusLg
    }
    Rectangle {
        anchors.fill: parent
        radius: card.tokens.radiusLg
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0; color: Qt.alpha(card.dark ? "#0B1724" : "white", card.dark ? 0.62 : 0.62) }
            GradientStop { position: 1; color: Qt.alpha(card.dark ? "#0B1724" : "white", card.dark ? 0.5 : 0.44) }
        }
        border.width: 1
        border.color: Qt.alpha("white", card.dark ? 0.18 : 0.55)
    }
    // Decorative circles behind the content.
    Canvas {
        id: bubbles
        anchors.fill: parent
        property bool dark: card.dark
        onDarkChanged: requestPaint()
        onWidthChanged: requestPaint()
        onHeightChanged: requestPaint()
        onPaint: {
            const ctx = getContext("2d")
            ctx.reset()
            ctx.save()
            ctx.beginPath()
            ctx.roundedRect(0, 0, width, height, card.tokens.radiusLg, card.tokens.radiusLg)
            ctx.clip()
            const cx = width + 8
            const cy = height + 4
            const line = card.dark ? "rgba(255,255,255,0.13)" : "rgba(255,255,255,0.26)"
            ctx.lineWidth = 1.2
            ctx.strokeStyle = line
            ctx.beginPath(); ctx.arc(cx, cy, 92, 0, 2 * Math.PI); ctx.stroke()
            ctx.beginPath(); ctx.arc(cx, cy, 62, 0, 2 * Math.PI); ctx.stroke()
            ctx.beginPath()
            ctx.arc(width - 26, height - 18, 42, 0.88 * Math.PI, 1.70 * Math.PI)
            ctx.stroke()
            const brand = card.tokens.brand
            ctx.fillStyle = Qt.rgba(brand.r, brand.g, brand.b, card.dark ? 0.055 : 0.035)
            ctx.beginPath(); ctx.arc(width - 54, height - 22, 18, 0, 2 * Math.PI); ctx.fill()
            ctx.restore()
        }
    }

    ColumnLayout {
        id: content
        x: 20
        y: 20
        width: Math.min(420, parent.width - 40)
        spacing: 10
        RowLayout {
            Layout.fillWidth: true
            spacing: 10
            ZuviText {
                objectName: "user-profile-name"
                Layout.fillWidth: true
                text: card.pageState.identityName
                textStyle: "titleLarge"
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
            }
            ZuviProgressRing {
                objectName: "user-profile-loading"
                visible: card.pageState.isLoadingProfile
                Layout.preferredWidth: 18
                Layout.preferredHeight: 18
            }
            UserTintedLogo { // qmllint disable property
                Layout.preferredWidth: 34
                Layout.preferredHeight: 34
                source: "qrc:/qt-project.org/imports/Velmira/User/assets/user/user_logo.svg"
                color: card.dark ? "white" : card.tokens.brandText
                Accessible.role: Accessible.Graphic
                Accessible.name: "Zuvi"
            }
        }
        Rectangle {
            Layout.fillWidth: true
            height: 1
            color: Qt.alpha(card.dark ? "white" : card.tokens.textPrimary, 0.14)
        }
        Repeater {
            model: [
                {icon: "school", label: "专业", value: card.pageState.identityMajor, key: "user-profile-major"},
                {icon: "mail", label: "邮箱", value: card.pageState.identityEmail, key: "user-profile-email"}
            ]
            RowLayout {
                id: rowLayoutDelegate
                required property var modelData
                Layout.fillWidth: true
                spacing: 8
                ZuviIcon {
                    role: rowLayoutDelegate.modelData.icon
                    size: 18
                    // The glass card lies over the sky: its small texts take
                    // the primary colour to stay readable there.
                    color: card.tokens.textPrimary
                }
                ZuviText {
                    Layout.preferredWidth: 38
                    text: rowLayoutDelegate.modelData.label
                    color: card.tokens.textPrimary
                }
                ZuviText {
                    objectName: rowLayoutDelegate.modelData.key
                    Layout.fillWidth: true
                    text: rowLayoutDelegate.modelData.value
                    maximumLineCount: 1
                    elide: Text.ElideRight
                    weight: Font.Medium
                    color: card.tokens.textPrimary
                }
            }
        }
    }

    TapHandler {
        onTapped: if (typeof card.tapAction === "function") card.tapAction()
    }

    // A button for the keyboard too: a Tab stop with the ring, pressed by
    // Enter or Space.
    activeFocusOnTab: typeof card.tapAction === "function"
    Accessible.onPressAction: if (typeof card.tapAction === "function") card.tapAction()
    Keys.onPressed: (event) => {
        if (event.isAutoRepeat || typeof card.tapAction !== "function")
            return
        if (event.key === Qt.Key_Space || event.key === Qt.Key_Return || event.key === Qt.Key_Enter) {
            event.accepted = true
            card.tapAction()
        }
    }
    ZuviFocusRing {
        shown: card.activeFocus
        cornerRadius: card.tokens.radiusLg
    }
}
