import QtQuick
import QtQuick.Layouts
import Velmira.Theme
import Velmira.AppServices
import Velmira.Campus

// One review in the feed: the own one tinted, a hidden one marked.
Rectangle {
    id: row

    property var entry: ({})
    property bool editingAllowed: true
    signal editRequested()
    readonly property var tokens: ZuviTheme.tokens
    readonly property bool hiddenReview: entry.hidden === true
    readonly property bool ownReview: entry.own === true

    objectName: entry.key || ""
    implicitHeight: column.implicitHeight + 2 * tokens.spaceLg
    color: hiddenReview ? Qt.alpha(tokens.warningContainer, 0.42)
                        : ownReview ? Qt.alpha(tokens.infoContainer, 0.42) : "transparent"
    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: row.tokens.border
    }
    Rectangle {
        visible: row.hiddenReview || row.ownReview
        width: 4
        height: parent.height
        color: row.hiddenReview ? row.tokens.warning : row.tokens.brand
    }
    ColumnLayout {
        id: column
        x: row.tokens.spaceLg
        y: row.tokens.spaceLg
        width: row.width - 2 * row.tokens.spaceLg
        spacing: row.tokens.spaceSm
        Flow {
            Layout.fillWidth: true
            spacing: row.tokens.spaceSm
            ZuviText { text: row.entry.author || ""; weight: 700 }
            ZuviStatusBadge { visible: row.entry.courseLinked === true; kind: "success"; label: "课表匹配" }
            ZuviStatusBadge { visible: row.hiddenReview; kind: "warning"; label: "管理员已隐藏" }
            ZuviText { text: row.entry.date || ""; color: row.tokens.textMuted; textStyle: "bodySmall" }
            AppActionButton {
                objectName: "teacher-review-mine-edit-action"
                visible: row.ownReview
                enabled: row.editingAllowed
                text: "编辑"
                iconRole: "edit"
                onClicked: row.editRequested()
            }
        }
        RowLayout {
            ReviewStars { filled: row.entry.stars || 0; value: row.entry.overall || 0 }
            ZuviText { text: (row.entry.overall || 0) + ".0"; weight: 700 }
        }
        Repeater {
            model: row.entry.evidence || []
            ZuviText { required property string modelData; text: modelData; textStyle: "bodySmall"; color: row.tokens.textSecondary }
        }
        Flow {
            Layout.fillWidth: true
            spacing: row.tokens.spaceMd
            Repeater {
                model: row.entry.aspects || []
                ZuviText { required property var modelData; text: modelData.label + " " + modelData.value + "/5"; textStyle: "bodySmall" }
            }
        }
        TextEdit {
            Layout.fillWidth: true
            visible: text !== ""
            text: row.entry.comment || ""
            readOnly: true
            selectByMouse: true
            wrapMode: Text.Wrap
            color: row.tokens.textPrimary
            font.family: ZuviFonts.textFamily
            font.pixelSize: 15
            textFormat: TextEdit.PlainText
        }
        Rectangle {
            Layout.fillWidth: true
            visible: row.hiddenReview && (row.entry.hiddenReason || "") !== ""
            implicitHeight: reason.implicitHeight + 16
            radius: row.tokens.radiusSm
            color: row.tokens.warningContainer
            RowLayout {
                id: reason
                anchors.fill: parent
                anchors.margins: 8
                ZuviIcon { role: "warning"; size: 18; color: row.tokens.warningText }
                ZuviText { Layout.fillWidth: true; text: row.entry.hiddenReason || ""; wrapMode: Text.Wrap }
            }
        }
    }
}
