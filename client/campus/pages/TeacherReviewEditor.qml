import QtQuick
import QtQuick.Controls as C
import QtQuick.Layouts
import Velmira.Theme
import Velmira.AppServices
import Velmira.Campus
import Velmira.TextInput

// Writes or changes the device's own review: overall score, four aspects,
// an optional comment; closes with true once saved.
ZuviModalFrame {
    id: frame

    property var editor: null
    readonly property var tokens: ZuviTheme.tokens

    objectName: "teacher-review-editor"
    title: editor && editor.editing ? "编辑评价" : "发表评价"
    iconRole: "rate_review"
    implicitWidth: 680

    Connections {
        target: frame.editor
        function onSaved() { ZuviAdaptiveModal.close(frame, true) }
    }

    body: ColumnLayout {
        spacing: frame.tokens.spaceMd
        // Course evidence.
        ZuviStatusBadge {
            objectName: "teacher-review-editor-evidence"
            kind: frame.editor && frame.editor.evidence.length > 0 ? "success" : "neutral"
            label: frame.editor && frame.editor.evidence.length > 0 ? "课表匹配" : "未匹配课表"
        }
        Repeater {
            model: frame.editor ? frame.editor.evidence : []
            ZuviText { required property string modelData; text: modelData; textStyle: "bodySmall"; color: frame.tokens.textSecondary }
        }
        RowLayout {
            Layout.fillWidth: true
            ZuviText { Layout.fillWidth: true; text: "总体评分"; textStyle: "titleSmall"; weight: 700 }
            ZuviText { objectName: "teacher-review-overall-value"; text: frame.editor && frame.editor.overall > 0 ? frame.editor.overall + "/5" : "—" }
        }
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: stars.implicitHeight + 8
            radius: frame.tokens.radiusSm
            color: "transparent"
            border.width: frame.editor && frame.editor.showErrors && frame.editor.overall === 0 ? 2 : 0
            border.color: frame.tokens.danger
            RowLayout {
                id: stars
                anchors.fill: parent
                anchors.margins: 4
                spacing: frame.tokens.spaceSm
                Repeater {
                    model: 5
                    Rectangle {
                        required property int index
                        readonly property int score: index + 1
                        readonly property bool lit: frame.editor && frame.editor.overall >= score
                        objectName: "teacher-review-overall-" + score
                        Layout.fillWidth: true
                        Layout.preferredHeight: 52
                        radius: frame.tokens.radiusSm
                        color: lit ? frame.tokens.warningContainer : frame.tokens.surfaceMuted
                        border.width: frame.editor && frame.editor.overall === score ? 2 : 1
                        border.color: frame.editor && frame.editor.overall === score ? frame.tokens.warning : frame.tokens.border
                        Accessible.role: Accessible.Button
                        Accessible.name: "总体评分 " + score + " 分"
                        Accessible.checked: frame.editor && frame.editor.overall === score
                        ZuviIcon { anchors.centerIn: parent; role: "star"; size: 24; color: parent.lit ? frame.tokens.warningText : frame.tokens.textMuted }
                        MouseArea { anchors.fill: parent; onClicked: frame.editor.setRating(0, parent.score) }
                    }
                }
            }
        }
        ZuviDivider { Layout.fillWidth: true }
        RowLayout {
            Layout.fillWidth: true
            ZuviText { Layout.fillWidth: true; text: "分项评分"; textStyle: "titleSmall"; weight: 700 }
            ZuviText { text: (frame.editor ? frame.editor.aspectCount : 0) + "/4" }
        }
        Repeater {
            model: 4
            ReviewScale {
                required property int index
                Layout.fillWidth: true
                dimension: index
                editor: frame.editor
            }
        }
        ZuviNotice {
            objectName: "teacher-review-incomplete"
            Layout.fillWidth: true
            visible: frame.editor && frame.editor.showErrors && !frame.editor.complete
            kind: "danger"
            message: "请完成全部评分"
        }
        ZuviDivider { Layout.fillWidth: true }
        ZuviText { text: "评价内容"; textStyle: "labelLarge" }
        ZuviTextArea {
            id: comment
            objectName: "teacher-review-comment"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.max(4, Math.min(8, lineCount)) * 22 + 16
            wrapMode: TextEdit.Wrap
            font.family: ZuviFonts.textFamily
            text: frame.editor ? frame.editor.comment : ""
            onTextChanged: if (frame.editor) frame.editor.comment = text
            // A TextArea has no length limit of its own.
            TextLengthLimiter { target: comment; maximumLength: 2000 }
            background: Rectangle { radius: frame.tokens.radiusSm; color: frame.tokens.surfaceMuted; border.color: frame.tokens.border }
        }
        ZuviText {
            Layout.alignment: Qt.AlignRight
            text: comment.length + "/2000"
            textStyle: "bodySmall"
            color: frame.tokens.textMuted
        }
    }
    footer: AppActionButton {
        objectName: "teacher-review-save"
        filled: true
        enabled: frame.editor && !frame.editor.saving
        iconRole: frame.editor && frame.editor.saving ? "" : "save"
        text: "保存评价"
        onClicked: frame.editor.save()
    }
}
