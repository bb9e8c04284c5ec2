import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Velmira.Theme
import Velmira.Pickers

// The appearance page: theme mode, the iOS liquid-glass switch, the
// schedule's today highlight with its accent, and the language.
Column {
    id: appearance

    required property var pageState
    property var themeModeController: null
    readonly property var tokens: ZuviTheme.tokens
    readonly property bool dark: ZuviTheme.theme.dark
    readonly property var accents: [
        {name: "blue", label: "蓝色", light: "#075EA8", dark: "#78B9FF"},
        {name: "teal", label: "青绿", light: "#087A6A", dark: "#65D7C4"},
        {name: "amber", label: "琥珀", light: "#8A5700", dark: "#FFC85A"},
        {name: "violet", label: "紫色", light: "#6741B0", dark: "#C2A3FF"}
    ]
    signal toastRequested(string text, string kind)

    spacing: 12

    UserActionPanel {
        width: appearance.width
        Column {
            objectName: "user-theme-mode-selector"
            width: parent.width
            ZuviText {
                x: 16
                height: 44
                verticalAlignment: Text.AlignVCenter
                text: "显示主题"
                textStyle: "titleSmall"
            }
            Repeater {
                model: [{mode: "system", label: "跟随系统"}, {mode: "light", label: "浅色"}, {mode: "dark", label: "深色"}]
                T.RadioButton {
                    id: radio
                    Keys.onReturnPressed: radio.clicked()
                    Keys.onEnterPressed: radio.clicked()
                    ZuviFocusRing { shown: radio.visualFocus }
                    required property var modelData
                    readonly property bool marked: appearance.themeModeController
                                                   && appearance.themeModeController.themeMode === modelData.mode
                    objectName: "user-theme-mode-" + modelData.mode
                    width: parent.width
                    height: 48
                    text: modelData.label
                    // A radio button: screen readers read the mode that is on.
                    checked: marked
                    Accessible.name: text
                    onClicked: if (appearance.themeModeController) appearance.themeModeController.setThemeModeNamed(modelData.mode)
                    contentItem: RowLayout {
                        spacing: 12
                        Item { width: 4 }
                        Rectangle {
                            width: 20; height: 20; radius: 10
                            color: "transparent"
                            border.width: 2
                            border.color: radio.marked ? appearance.tokens.brand : appearance.tokens.textMuted
                            Rectangle {
                                anchors.centerIn: parent
                                width: 10; height: 10; radius: 5
                                visible: radio.marked
                                color: appearance.tokens.brand
                            }
                        }
                        ZuviText { text: radio.text; Layout.fillWidth: true }
                    }
                }
            }
        }
        UserActionTile {
            objectName: "ios-liquid-glass-setting"
            visible: appearance.pageState.platformIsIos
            width: parent.width
            iconRole: "brightness"
            title: "液态玻璃"
            switchValue: appearance.themeModeController ? appearance.themeModeController.liquidGlassEnabled : false
            switchAction: appearance.themeModeController ? (on) => {
                appearance.themeModeController.setLiquidGlass(on).then((applied) => {
                    if (applied === false)
                        appearance.toastRequested("系统暂不支持液态玻璃", "warning")
                })
            } : null
        }
        Column {
            objectName: "schedule-today-highlight-settings"
            width: parent.width
            UserActionTile {
                objectName: "schedule-today-highlight-toggle"
                width: parent.width
                iconRole: "event"
                title: "突出显示今天"
                switchValue: appearance.themeModeController ? appearance.themeModeController.scheduleTodayHighlightEnabled : false
                switchAction: appearance.themeModeController
                              ? (on) => appearance.themeModeController.setScheduleTodayHighlight(on) : null
            }
            Flow {
                visible: appearance.themeModeController ? appearance.themeModeController.scheduleTodayHighlightEnabled : false
                x: 56
                width: parent.width - 72
                spacing: 8
                bottomPadding: 12
                Repeater {
                    model: appearance.accents
                    ZuviChoiceChip {
                        required property var modelData
                        objectName: "schedule-today-accent-" + modelData.name
                        text: modelData.label
                        dotColor: appearance.dark ? modelData.dark : modelData.light
                        selected: appearance.themeModeController
                                  && appearance.themeModeController.scheduleTodayAccent === modelData.name
                        Accessible.name: "今天强调色" + modelData.label
                        onChosen: appearance.themeModeController.setScheduleTodayAccentNamed(modelData.name)
                    }
                }
            }
        }
        UserActionTile {
            objectName: "user-language-tile"
            width: parent.width
            iconRole: "language"
            title: "语言"
            trailingText: "简体中文"
            informational: true
        }
    }
}
