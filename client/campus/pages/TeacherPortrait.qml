import QtQuick
import Velmira.Theme
import Velmira.Campus

// A teacher's portrait: the placeholder square with a person icon, covered
// by the picture once it has loaded.
Item {
    id: portrait

    property string photoUrl
    property real size: 64

    implicitWidth: size
    implicitHeight: size
    Rectangle {
        anchors.fill: parent
        radius: ZuviTheme.tokens.radiusSm
        color: ZuviTheme.tokens.infoContainer
        visible: !image.loaded
        ZuviIcon {
            anchors.centerIn: parent
            role: "teacher"
            size: portrait.size * 0.42
            color: ZuviTheme.tokens.infoText
        }
    }
    TeacherPortraitImage {
        id: image
        objectName: "teacher-portrait-image"
        anchors.fill: parent
        radius: ZuviTheme.tokens.radiusSm
        url: portrait.photoUrl
    }
}
