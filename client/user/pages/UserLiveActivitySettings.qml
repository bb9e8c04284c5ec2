import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmira.Theme
import Velmira.User
import Velmira.AppServices

// The lock-screen reminder group: on or off, and the lead times before a
// class and before a deadline, each chosen from presets or entered.
Column {
    id: group

    required property var pageState
    property var controller: null
    readonly property var classPresets: [10, 15, 30, 60, 120]
    readonly property var deadlinePresets: [360, 720, 1440, 2880]

    objectName: "ios-live-activity-settings"

    function store(isClass, value) {
        if (value === undefined || value === null || !group.controller)
            return
        if (value === -1) {
            if (!group.visible)
                return
            const component = isClass ? customClass : customDeadline
            const title = isClass ? "自定义上课提前时间" : "自定义 DDL 提前时间"
            const key = isClass ? "ios-live-activity-custom-time-modal" : "ios-live-activity-custom-deadline-time-modal"
            ZuviAdaptiveModal.open(component, group, isClass ? 300 : 330, isClass ? 420 : 460, title,
                                   {contentKey: key}).then((minutes) => group.store(isClass, minutes))
            return
        }
        if (isClass)
            group.controller.requestClassLeadMinutes(value)
        else
            group.controller.requestDeadlineLeadMinutes(value)
    }

    UserActionTile {
        objectName: "ios-live-activity-enabled"
        width: group.width
        iconRole: "notifications"
        title: "灵动岛与锁屏提醒"
        switchValue: group.controller ? group.controller.enabled : false
        switchAction: group.controller ? (on) => group.controller.requestEnabled(on) : null
    }
    Rectangle { visible: classTile.visible; x: 56; width: group.width - 72; height: 1; color: ZuviTheme.tokens.border }
    UserActionTile {
        id: classTile
        objectName: "ios-live-activity-class-lead"
        visible: group.controller ? group.controller.enabled : false
        width: group.width
        iconRole: "clock"
        title: "上课提前时间"
        trailingText: group.pageState.classLeadLabel(group.controller ? group.controller.classLeadMinutes : 0)
        tapAction: () => group.openSelector(true)
    }
    Rectangle { visible: deadlineTile.visible; x: 56; width: group.width - 72; height: 1; color: ZuviTheme.tokens.border }
    UserActionTile {
        id: deadlineTile
        objectName: "ios-live-activity-deadline-lead"
        visible: group.controller ? group.controller.enabled : false
        width: group.width
        iconRole: "event"
        title: "DDL 提前时间"
        trailingText: group.pageState.deadlineLeadLabel(group.controller ? group.controller.deadlineLeadMinutes : 0)
        tapAction: () => group.openSelector(false)
    }

    function openSelector(isClass) {
        const current = isClass ? group.controller.classLeadMinutes : group.controller.deadlineLeadMinutes
        const presets = isClass ? group.classPresets : group.deadlinePresets
        const title = isClass ? "上课提前时间" : "DDL 提前时间"
        const choices = [0].concat(presets).concat([-1])
        const labels = choices.map((v) => v === 0 ? "不提醒" : v === -1 ? "自定义"
                                          : isClass ? group.pageState.classLeadLabel(v) : group.pageState.deadlineLeadLabel(v))
        group.selectorModel = {title: title, iconRole: isClass ? "clock" : "event", choices: choices, labels: labels,
                               marked: group.pageState.markedLeadChoice(current, presets)}
        ZuviAdaptiveModal.open(selector, group, 420, 420, title, {showDragHandle: false})
            .then((value) => group.store(isClass, value))
    }
    property var selectorModel: ({title: "", iconRole: "", choices: [], labels: [], marked: 0})

    Component {
        id: selector
        ZuviModalFrame {
            id: selectorFrame
            implicitWidth: 420
            title: group.selectorModel.title
            iconRole: group.selectorModel.iconRole
            body: Column {
                width: 380
                Repeater {
                    model: group.selectorModel.choices
                    T.RadioButton {
                        id: row
                        Keys.onReturnPressed: row.clicked()
                        Keys.onEnterPressed: row.clicked()
                        ZuviFocusRing { shown: row.visualFocus }
                        required property int index
                        required property int modelData
                        readonly property bool marked: modelData === group.selectorModel.marked
                        objectName: "ios-live-activity-option-" + modelData
                        width: 380
                        height: 48
                        text: group.selectorModel.labels[index]
                        checked: marked
                        Accessible.name: text
                        onClicked: ZuviAdaptiveModal.close(selectorFrame, modelData)
                        contentItem: RowLayout {
                            spacing: 12
                            Rectangle {
                                width: 20; height: 20; radius: 10
                                border.width: 2
                                border.color: row.marked ? ZuviTheme.tokens.brand : ZuviTheme.tokens.textMuted
                                color: "transparent"
                                Rectangle {
                                    anchors.centerIn: parent
                                    width: 10; height: 10; radius: 5
                                    visible: row.marked
                                    color: ZuviTheme.tokens.brand
                                }
                            }
                            ZuviText { text: row.text; Layout.fillWidth: true }
                        }
                    }
                }
            }
        }
    }

    Component {
        id: customClass
        ZuviModalFrame {
            id: classFrame
            property string error: ""
            implicitWidth: 420
            title: "自定义上课提前时间"
            iconRole: "clock"
            function save() {
                const minutes = group.pageState.acceptCustomClassLead(classField.text)
                if (minutes < 0)
                    classFrame.error = "请输入 10–240"
                else
                    ZuviAdaptiveModal.close(classFrame, minutes)
            }
            body: Column {
                spacing: 6
                width: 360
                ZuviText { text: "分钟"; color: ZuviTheme.tokens.textSecondary }
                UserDigitsField {
                    id: classField
                    objectName: "ios-live-activity-custom-time-input"
                    width: 360
                    text: String(group.controller ? group.controller.classLeadMinutes : 10)
                    focus: true
                    onAccepted: classFrame.save()
                }
                ZuviText {
                    text: classFrame.error.length > 0 ? classFrame.error : "10–240 分钟"
                    color: classFrame.error.length > 0 ? ZuviTheme.tokens.dangerText : ZuviTheme.tokens.textMuted
                    textStyle: "bodySmall"
                }
            }
            footer: RowLayout {
                Item { Layout.fillWidth: true }
                AppActionButton { text: "取消"; onClicked: ZuviAdaptiveModal.close(classFrame) }
                AppActionButton {
                    objectName: "ios-live-activity-custom-time-save"
                    text: "保存"; filled: true
                    onClicked: classFrame.save()
                }
            }
        }
    }

    Component {
        id: customDeadline
        ZuviModalFrame {
            id: deadlineFrame
            property string error: ""
            readonly property int current: group.controller ? group.controller.deadlineLeadMinutes : 0
            implicitWidth: 460
            title: "自定义 DDL 提前时间"
            iconRole: "event"
            function save() {
                const minutes = group.pageState.acceptCustomDeadlineLead(hoursField.text, minutesField.text)
                if (minutes < 0)
                    deadlineFrame.error = "请输入 0 小时 5 分钟至 48 小时"
                else
                    ZuviAdaptiveModal.close(deadlineFrame, minutes)
            }
            body: Column {
                spacing: 6
                width: 400
                Row {
                    spacing: 12
                    Column {
                        ZuviText { text: "小时"; color: ZuviTheme.tokens.textSecondary }
                        UserDigitsField {
                            id: hoursField
                            objectName: "ios-live-activity-custom-deadline-hours-input"
                            width: 190
                            suffix: "h"
                            text: deadlineFrame.current < 1 ? "0" : String(Math.floor(deadlineFrame.current / 60))
                            focus: true
                            onAccepted: deadlineFrame.save()
                        }
                    }
                    Column {
                        ZuviText { text: "分钟"; color: ZuviTheme.tokens.textSecondary }
                        UserDigitsField {
                            id: minutesField
                            objectName: "ios-live-activity-custom-deadline-minutes-input"
                            width: 190
                            suffix: "min"
                            text: deadlineFrame.current < 1 ? "5" : String(deadlineFrame.current % 60)
                            onAccepted: deadlineFrame.save()
                        }
                    }
                }
                ZuviText {
                    objectName: "ios-live-activity-custom-deadline-error"
                    visible: deadlineFrame.error.length > 0
                    text: deadlineFrame.error
                    color: ZuviTheme.tokens.dangerText
                    textStyle: "bodySmall"
                }
            }
            footer: RowLayout {
                Item { Layout.fillWidth: true }
                AppActionButton { text: "取消"; onClicked: ZuviAdaptiveModal.close(deadlineFrame) }
                AppActionButton {
                    objectName: "ios-live-activity-custom-deadline-time-save"
                    text: "保存"; filled: true
                    onClicked: deadlineFrame.save()
                }
            }
        }
    }
}
