import QtQuick
import Velmira.Theme
import Velmira.Assistant

// The assistant's brand logo, size × size: the light or the dark artwork by
// the theme's brightness, tinted to one colour when monochrome.
Item {
    id: logo

    property real size: 34
    property bool monochrome: false
    property string semanticLabel: "Pirra"
    readonly property bool dark: ZuviTheme.dark

    objectName: "pirra-logo-body"
    width: size
    height: size
    implicitWidth: size
    implicitHeight: size
    Accessible.role: Accessible.Graphic
    Accessible.name: semanticLabel

    TintedSvg {
        objectName: logo.dark ? "pirra-logo-dark" : "pirra-logo-light"
        anchors.fill: parent
        source: logo.dark ? "qrc:/qt-project.org/imports/Velmira/Assistant/assets/branding/pirra_dark.png"
                          : "qrc:/qt-project.org/imports/Velmira/Assistant/assets/branding/pirra_light.png"
        tinted: logo.monochrome
        color: logo.dark ? "#F3F3EF" : "#171715"
        Accessible.ignored: true
    }
}
