import QtQuick
import QtQuick.Window
import Velmira.Theme

// Stand-in for a study window until the study workspace is built: the
// documents it was opened with.
Window {
    id: window

    required property var studyApp

    color: ZuviTheme.tokens.canvas
    ZuviTheme.theme: AppTheme.light

    Column {
        anchors.centerIn: parent
        spacing: ZuviTheme.tokens.spaceSm
        ZuviText {
            text: "学业窗口"
            textStyle: "titleLarge"
        }
        Repeater {
            model: window.studyApp ? window.studyApp.documentTitles : []
            ZuviText {
                required property string modelData
                text: modelData
            }
        }
    }
}
