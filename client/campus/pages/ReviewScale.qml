import QtQuick
import QtQuick.Layouts
import Velmira.Theme

// One aspect of the review editor: a bar of five cells from its low end to
// its high end.
ColumnLayout {
    id: scale
    property var editor: null
    property int dimension: 0
    readonly property var tokens: ZuviTheme.tokens
    readonly property var info: editor && editor.ratings && editor.ratings[dimension] ? editor.ratings[dimension]
                                                                                      : ({ title: "", low: "", high: "", value: 0 })
    readonly property bool missing: scale.editor && scale.editor.showErrors && scale.info.value === 0
    Layout.fillWidth: true
    spacing: 4
    RowLayout {
        Layout.fillWidth: true
        ZuviText { Layout.fillWidth: true; text: scale.info.title; color: scale.missing ? scale.tokens.dangerText : scale.tokens.textPrimary }
        ZuviText { visible: scale.info.value > 0; text: scale.info.value + "/5" }
    }
    Rectangle {
        Layout.fillWidth: true
        Layout.preferredHeight: 48
        radius: scale.tokens.radiusSm
        color: "transparent"
        border.width: 1
        border.color: scale.missing ? scale.tokens.danger : scale.tokens.border
        clip: true
        Row {
            anchors.fill: parent
            Repeater {
                model: 5
                Rectangle {
                    required property int index
                    readonly property int score: index + 1
                    objectName: "teacher-review-scale-" + scale.dimension + "-" + score
                    width: parent.width / 5
                    height: parent.height
                    color: (scale.info || {}).value === score ? ZuviTheme.tokens.infoContainer : "transparent"
                    border.width: 0
                    Accessible.role: Accessible.Button
                    Accessible.name: (scale.info || {}).title + " " + score + " 分"
                    Accessible.checked: (scale.info || {}).value === score
                    Rectangle { visible: parent.score > 1; width: 1; height: parent.height; color: ZuviTheme.tokens.border }
                    ZuviText {
                        anchors.centerIn: parent
                        text: parent.score
                        weight: (scale.info || {}).value === parent.score ? 700 : 0
                        color: (scale.info || {}).value === parent.score ? ZuviTheme.tokens.brandText : ZuviTheme.tokens.textPrimary
                    }
                    MouseArea { anchors.fill: parent; onClicked: scale.editor.setRating(scale.dimension + 1, parent.score) }
                }
            }
        }
    }
    RowLayout {
        Layout.fillWidth: true
        ZuviText { Layout.fillWidth: true; text: scale.info.low; textStyle: "bodySmall"; color: scale.tokens.textMuted }
        ZuviText { text: scale.info.high; textStyle: "bodySmall"; color: scale.tokens.textMuted }
    }
}
