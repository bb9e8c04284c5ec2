import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmira.Theme

// Adaptive-modal content for picking a time of day with two wheels (hours and
// minutes). Closes with hour * 60 + minute, or nothing when cancelled.
// Open with ZuviAdaptiveModal.open(component, item, 420, 360, helpText).
Item {
    id: picker

    property string presentation: "dialog"
    property string helpText
    // The time shown first, minutes after midnight.
    property int initialMinutes: 0
    readonly property int hour: hours.currentIndex
    readonly property int minute: minutes.currentIndex
    readonly property int pickedMinutes: hour * 60 + minute

    objectName: "zuviTimePicker"
    implicitWidth: 360
    implicitHeight: column.implicitHeight + 2 * ZuviTheme.tokens.spaceLg

    readonly property int boundedInitial: Math.max(0, Math.min(1439, initialMinutes))

    Rectangle {
        anchors.fill: parent
        color: ZuviTheme.tokens.surface
        visible: picker.presentation !== "dialog"
    }

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: ZuviTheme.tokens.spaceLg
        spacing: ZuviTheme.tokens.spaceMd

        ZuviText {
            objectName: "zuviTimePickerHelp"
            Layout.fillWidth: true
            text: picker.helpText
            textStyle: "labelLarge"
            color: ZuviTheme.tokens.textSecondary
        }

        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: ZuviTheme.tokens.spaceSm

            Component {
                id: wheelDelegate
                ZuviText {
                    required property int index
                    required property var modelData
                    text: (index < 10 ? "0" : "") + index
                    textStyle: "titleLarge"
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    wrapMode: Text.NoWrap
                    opacity: 1.0 - Math.abs(Tumbler.displacement) / (Tumbler.tumbler.visibleItemCount / 2)
                    color: Math.abs(Tumbler.displacement) < 0.5 ? ZuviTheme.tokens.brandText : ZuviTheme.tokens.textPrimary
                }
            }

            Tumbler {
                id: hours
                objectName: "zuviTimePickerHours"
                model: 24
                currentIndex: Math.floor(picker.boundedInitial / 60)
                visibleItemCount: 5
                implicitWidth: 72
                implicitHeight: 200
                delegate: wheelDelegate
                Accessible.name: "小时"
            }
            ZuviText {
                text: ":"
                textStyle: "titleLarge"
                wrapMode: Text.NoWrap
            }
            Tumbler {
                id: minutes
                objectName: "zuviTimePickerMinutes"
                model: 60
                currentIndex: picker.boundedInitial % 60
                visibleItemCount: 5
                implicitWidth: 72
                implicitHeight: 200
                delegate: wheelDelegate
                Accessible.name: "分钟"
            }
        }

        ZuviPickerActions {
            Layout.fillWidth: true
            onCancelled: ZuviAdaptiveModal.close(picker)
            onConfirmed: ZuviAdaptiveModal.close(picker, picker.pickedMinutes)
        }
    }
}
