import QtQuick
import Velmira.Theme

// The login screen's campus photo with the university's logo.
Item {
    id: hero

    // The photo and the logo are opened once the screen's first frame is
    // out: the first image a window opens loads every image-format plugin
    // of the system (a dozen libraries), and the photo takes longer to
    // decode than the rest of the screen takes to draw.
    // A login screen built ahead beneath the restore screen waits until it
    // shows.
    property bool imagesWanted: false
    property bool imagesAsked: false

    function askForImages() {
        if (imagesAsked || !visible)
            return
        imagesAsked = true
        ZuviAfterFrame.run(hero, function () { hero.imagesWanted = true })
    }

    clip: true
    Component.onCompleted: askForImages()
    onVisibleChanged: askForImages()

    Image {
        objectName: "loginHeroPhoto"
        anchors.fill: parent
        source: hero.imagesWanted ? "qrc:/Velmira/Shell/assets/branding/new2.jpg" : ""
        fillMode: Image.PreserveAspectCrop
        verticalAlignment: Image.AlignTop
        asynchronous: true
        // Decoded at the size it covers, not the photo's 1600 × 1200.
        sourceSize: Qt.size(Math.ceil(hero.width * Screen.devicePixelRatio),
                            Math.ceil(hero.height * Screen.devicePixelRatio))
    }
    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop { position: 0.0; color: Qt.rgba(0, 0, 0, 0.08) }
            GradientStop { position: 0.5; color: Qt.rgba(0, 0, 0, 0.18) }
            GradientStop { position: 1.0; color: Qt.rgba(0, 0, 0, 0.30) }
        }
    }
    Image {
        objectName: "login-brand-logo"
        source: hero.imagesWanted ? "qrc:/Velmira/Shell/assets/branding/zuvi.svg" : ""
        height: 80
        sourceSize.height: 80
        asynchronous: true
        fillMode: Image.PreserveAspectFit
        // Horizontally centred, its centre 58 % of the way from the middle
        // to the top.
        x: (hero.width - width) / 2
        y: (hero.height - height) * (1 - 0.58) / 2
        Accessible.role: Accessible.Graphic
        Accessible.name: "Zuvi"
    }
}
