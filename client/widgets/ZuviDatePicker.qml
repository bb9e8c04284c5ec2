import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Velmira.Theme

// Adaptive-modal content for picking a day from a month calendar, weeks
// starting on Monday. Dates travel as "yyyy-MM-dd" texts, so no time zone
// can move them. Closes with the picked day, or nothing when cancelled.
// Open with ZuviAdaptiveModal.open(component, item, 560, 380, helpText).
Item {
    id: picker

    property string presentation: "dialog"
    property string helpText
    // The day selected first; empty: today.
    property string initialDate
    property string firstDate: "2020-01-01"
    property string lastDate: "2035-12-31"
    property string selectedDate
    // The month on show; month counts from 0 as in MonthGrid.
    property int shownYear: 2020
    property int shownMonth: 0

    // Only the first day of the week comes from the locale (Monday here);
    // the labels are the picker's own.
    readonly property var locale: Qt.locale("en_GB")
    readonly property var dayNames: ["周日", "周一", "周二", "周三", "周四", "周五", "周六"]
    readonly property int firstKey: monthKey(firstDate)
    readonly property int lastKey: monthKey(lastDate)
    readonly property int shownKey: shownYear * 12 + shownMonth

    objectName: "zuviDatePicker"
    implicitWidth: 380
    implicitHeight: column.implicitHeight + 2 * ZuviTheme.tokens.spaceLg

    function pad(value) { return (value < 10 ? "0" : "") + value }
    function format(year, month, day) { return year + "-" + pad(month + 1) + "-" + pad(day) }
    function todayText() {
        const now = new Date()
        return format(now.getFullYear(), now.getMonth(), now.getDate())
    }
    function monthKey(text) {
        const parts = text.split("-")
        return parseInt(parts[0], 10) * 12 + parseInt(parts[1], 10) - 1
    }
    function clampDate(text) {
        if (text < firstDate) return firstDate
        if (text > lastDate) return lastDate
        return text
    }
    function showMonthOf(text) {
        const key = monthKey(text)
        shownYear = Math.floor(key / 12)
        shownMonth = key % 12
    }
    function step(delta) {
        const key = Math.max(firstKey, Math.min(lastKey, shownKey + delta))
        shownYear = Math.floor(key / 12)
        shownMonth = key % 12
    }
    // Moves the selection by `days` (the arrow keys on the grid), within the
    // allowed range.
    function moveSelection(days) {
        const parts = (selectedDate !== "" ? selectedDate : todayText()).split("-")
        const moved = new Date(parseInt(parts[0], 10), parseInt(parts[1], 10) - 1, parseInt(parts[2], 10) + days)
        return select(clampDate(format(moved.getFullYear(), moved.getMonth(), moved.getDate())))
    }
    // Selects a day given as "yyyy-MM-dd", if it lies in the allowed range.
    function select(text) {
        if (text < firstDate || text > lastDate)
            return false
        selectedDate = text
        showMonthOf(text)
        return true
    }

    Component.onCompleted: {
        selectedDate = clampDate(initialDate !== "" ? initialDate : todayText())
        showMonthOf(selectedDate)
    }

    Rectangle {
        anchors.fill: parent
        color: ZuviTheme.tokens.surface
        visible: picker.presentation !== "dialog"
    }

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: ZuviTheme.tokens.spaceLg
        spacing: ZuviTheme.tokens.spaceSm

        ZuviText {
            objectName: "zuviDatePickerHelp"
            Layout.fillWidth: true
            text: picker.helpText
            textStyle: "labelLarge"
            color: ZuviTheme.tokens.textSecondary
        }

        RowLayout {
            Layout.fillWidth: true
            ZuviText {
                objectName: "zuviDatePickerMonth"
                Layout.fillWidth: true
                text: picker.shownYear + "年" + (picker.shownMonth + 1) + "月"
                textStyle: "titleMedium"
                weight: 700
                wrapMode: Text.NoWrap
            }
            ZuviIconButton {
                objectName: "zuviDatePickerPrevious"
                iconRole: "previous"
                tooltip: "上个月"
                enabled: picker.shownKey > picker.firstKey
                opacity: enabled ? 1 : 0.4
                onClicked: picker.step(-1)
            }
            ZuviIconButton {
                objectName: "zuviDatePickerNext"
                iconRole: "next"
                tooltip: "下个月"
                enabled: picker.shownKey < picker.lastKey
                opacity: enabled ? 1 : 0.4
                onClicked: picker.step(1)
            }
        }

        DayOfWeekRow {
            Layout.fillWidth: true
            locale: picker.locale
            delegate: ZuviText {
                required property int day
                text: picker.dayNames[day]
                textStyle: "labelMedium"
                color: ZuviTheme.tokens.textSecondary
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                wrapMode: Text.NoWrap
            }
        }

        MonthGrid {
            id: grid
            objectName: "zuviDatePickerGrid"
            Accessible.name: "日期"
            Layout.fillWidth: true
            implicitHeight: 6 * 40
            locale: picker.locale
            year: picker.shownYear
            month: picker.shownMonth
            // The arrows walk the days (up and down by a week); the page keys
            // turn the month; Enter takes the selected day.
            activeFocusOnTab: true
            Keys.onLeftPressed: picker.moveSelection(-1)
            Keys.onRightPressed: picker.moveSelection(1)
            Keys.onUpPressed: picker.moveSelection(-7)
            Keys.onDownPressed: picker.moveSelection(7)
            Keys.onPressed: (event) => {
                if (event.key === Qt.Key_PageUp || event.key === Qt.Key_PageDown) {
                    event.accepted = true
                    const parts = picker.selectedDate.split("-")
                    const day = parseInt(parts[2], 10)
                    const target = new Date(parseInt(parts[0], 10), parseInt(parts[1], 10) - 1 + (event.key === Qt.Key_PageUp ? -1 : 1), 1)
                    const last = new Date(target.getFullYear(), target.getMonth() + 1, 0).getDate()
                    picker.select(picker.clampDate(picker.format(target.getFullYear(), target.getMonth(), Math.min(day, last))))
                } else if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter) && picker.selectedDate !== "") {
                    event.accepted = true
                    ZuviAdaptiveModal.close(picker, picker.selectedDate)
                }
            }
            ZuviFocusRing {
                shown: grid.activeFocus
                cornerRadius: ZuviTheme.tokens.radiusSm
            }
            delegate: Item {
                id: cell
                required property var model
                readonly property string dayText: picker.format(model.year, model.month, model.day)
                readonly property bool inMonth: model.month === grid.month
                readonly property bool allowed: dayText >= picker.firstDate && dayText <= picker.lastDate
                readonly property bool chosen: dayText === picker.selectedDate
                objectName: "zuviDatePickerDay-" + dayText
                // A day that cannot be chosen is an inactive control.
                enabled: allowed
                implicitWidth: 40
                implicitHeight: 40
                Rectangle {
                    anchors.centerIn: parent
                    width: Math.min(parent.width, parent.height) - 4
                    height: width
                    radius: width / 2
                    color: cell.chosen ? ZuviTheme.tokens.brand : "transparent"
                    border.width: cell.model.today && !cell.chosen ? 1 : 0
                    border.color: ZuviTheme.tokens.brand
                }
                ZuviText {
                    anchors.centerIn: parent
                    text: cell.model.day
                    textStyle: "bodyMedium"
                    wrapMode: Text.NoWrap
                    // The neighbouring months' days can be chosen: muted,
                    // yet readable; only the days out of range are dimmed.
                    color: cell.chosen ? "white"
                                       : !cell.allowed ? ZuviTheme.tokens.textMuted
                                       : cell.inMonth ? ZuviTheme.tokens.textPrimary : ZuviTheme.tokens.textMuted
                    opacity: cell.allowed ? 1 : 0.5
                }
                TapHandler {
                    enabled: cell.allowed
                    onTapped: picker.select(cell.dayText)
                }
            }
        }

        ZuviPickerActions {
            Layout.fillWidth: true
            confirmEnabled: picker.selectedDate !== ""
            onCancelled: ZuviAdaptiveModal.close(picker)
            onConfirmed: ZuviAdaptiveModal.close(picker, picker.selectedDate)
        }
    }
}
