import QtQuick
import QtQuick.Templates as T
import Velmira.Theme
import Velmira.Assistant
import Velmira.Motion

// The composer's thinking-effort button and its menu with a three-stop
// track that can be tapped, dragged or driven with the keyboard. The mode
// lives in the assistant controller: the control only reports a choice.
T.AbstractButton {
    id: control

    // "low", "medium" or "high".
    property string mode: "medium"
    readonly property var modes: ["low", "medium", "high"]
    readonly property var labels: ["Low", "Medium", "High"]
    readonly property int modeIndex: Math.max(0, modes.indexOf(mode))
    readonly property string modeLabel: labels[modeIndex]
    readonly property alias menuOpen: menu.opened

    signal modeChosen(string mode)

    function selectMode(index) {
        menu.close()
        control.modeChosen(control.modes[index])
    }

    objectName: "assistant-thinking-mode-button"
    implicitWidth: Math.max(92, buttonRow.implicitWidth + 24)
    implicitHeight: 44
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: "思考强度：" + modeLabel
    onClicked: if (enabled) { if (menu.opened) menu.close(); else menu.open() }

    background: Rectangle {
        radius: 20
        color: ZuviTheme.tokens.surfaceMuted
        border.width: 1
        border.color: ZuviTheme.tokens.border
    }
    contentItem: Item {
        Row {
            id: buttonRow
            anchors.centerIn: parent
            spacing: 4
            ZuviText {
                text: control.modeLabel
                textStyle: "labelLarge"
                weight: 800
                wrapMode: Text.NoWrap
                // The muted colour is too light to read on the muted chip.
                color: ZuviTheme.tokens.textSecondary
                anchors.verticalCenter: parent.verticalCenter
            }
            ZuviIcon {
                role: "expand_more"
                size: 17
                color: ZuviTheme.tokens.textMuted
                anchors.verticalCenter: parent.verticalCenter
            }
        }
    }
    ZuviFocusRing { shown: control.visualFocus; cornerRadius: 20 }

    // The composer sits at the window's foot: the menu opens above the
    // button, and the window's edges hold it where the room runs out.
    T.Popup {
        id: menu
        x: -108
        y: -height - 8
        implicitWidth: contentItem.implicitWidth + leftPadding + rightPadding
        implicitHeight: contentItem.implicitHeight + topPadding + bottomPadding
        margins: 8
        padding: 0
        focus: true
        closePolicy: T.Popup.CloseOnEscape | T.Popup.CloseOnPressOutsideParent
        onOpened: track.forceActiveFocus()
        background: Rectangle {
            radius: 20
            color: ZuviTheme.tokens.surface
            border.width: 1
            border.color: ZuviTheme.tokens.border
        }
        contentItem: Column {
            objectName: "assistant-thinking-mode-menu"
            width: 220
            padding: 12
            spacing: 4
            Rectangle {
                objectName: "assistant-thinking-mode-chip"
                width: chipRow.implicitWidth + 24
                height: chipRow.implicitHeight + 16
                radius: 20
                color: ZuviTheme.tokens.surfaceMuted
                border.width: 1
                border.color: ZuviTheme.tokens.border
                Row {
                    id: chipRow
                    anchors.centerIn: parent
                    spacing: 4
                    ZuviText {
                        text: control.modeLabel
                        textStyle: "labelLarge"
                        weight: 800
                        wrapMode: Text.NoWrap
                    }
                    ZuviIcon { role: "expand_more"; size: 16; color: ZuviTheme.tokens.textMuted }
                }
            }
            Item {
                id: track
                objectName: "assistant-thinking-mode-track"
                // Set only while a drag runs.
                property int dragIndex: -1
                readonly property int shownIndex: dragIndex >= 0 ? dragIndex : control.modeIndex
                readonly property real segment: width / 3
                width: 196
                height: 44
                focus: true
                Accessible.role: Accessible.Slider
                Accessible.name: "选择思考强度"
                Keys.onPressed: (event) => {
                    if (event.isAutoRepeat)
                        return
                    const target = AssistantRules.thinkingKeyTarget(event.key, control.modeIndex)
                    if (target >= 0) {
                        event.accepted = true
                        control.selectMode(target)
                    }
                }
                function commit(index) {
                    dragIndex = -1
                    control.selectMode(index)
                }

                Rectangle {
                    objectName: "assistant-thinking-mode-track-rail"
                    x: track.segment / 2
                    y: 20
                    width: track.width - track.segment
                    height: 4
                    radius: 2
                    color: ZuviTheme.tokens.border
                }
                Repeater {
                    model: 3
                    Rectangle {
                        required property int index
                        x: index * track.segment + (track.segment - 6) / 2
                        y: 19
                        width: 6
                        height: 6
                        radius: 3
                        color: index === track.shownIndex ? ZuviTheme.tokens.brand : ZuviTheme.tokens.textMuted
                    }
                }
                Rectangle {
                    objectName: "assistant-thinking-mode-thumb"
                    x: track.shownIndex * track.segment + (track.segment - 22) / 2
                    y: 11
                    width: 22
                    height: 22
                    radius: 11
                    color: ZuviTheme.tokens.surface
                    border.width: 2
                    border.color: ZuviTheme.tokens.brand
                    Behavior on x {
                        enabled: track.dragIndex < 0 && !ZuviReducedMotion.enabled
                        NumberAnimation { duration: 180; easing.type: Easing.OutCubic }
                    }
                }
                Row {
                    Repeater {
                        model: 3
                        T.AbstractButton {
                            required property int index
                            objectName: "assistant-thinking-mode-" + control.modes[index]
                            width: track.segment
                            height: 44
                            Accessible.role: Accessible.Button
                            Accessible.name: control.labels[index]
                            Accessible.checked: index === control.modeIndex
                            Accessible.onPressAction: control.selectMode(index)
                            focusPolicy: Qt.NoFocus
                            background: Rectangle { radius: 10; color: "transparent" }
                            onClicked: control.selectMode(index)
                        }
                    }
                }
                // The gesture surface over the whole track: a tap selects the
                // segment under it, a drag moves the thumb by segments and
                // selects on release, a cancelled drag selects nothing.
                MouseArea {
                    id: gestures
                    objectName: "assistant-thinking-mode-drag-target"
                    property real pressX: 0
                    property bool dragging: false
                    anchors.fill: parent
                    preventStealing: true
                    onPressed: (mouse) => { pressX = mouse.x; dragging = false }
                    onPositionChanged: (mouse) => {
                        if (!dragging && Math.abs(mouse.x - pressX) < 4)
                            return
                        dragging = true
                        const index = AssistantRules.thinkingIndexForPosition(mouse.x, track.width)
                        if (index !== track.dragIndex)
                            track.dragIndex = index
                    }
                    onReleased: (mouse) => {
                        if (dragging)
                            track.commit(track.dragIndex >= 0 ? track.dragIndex : track.shownIndex)
                        else
                            track.commit(AssistantRules.thinkingIndexForPosition(mouse.x, track.width))
                        dragging = false
                    }
                    onCanceled: {
                        dragging = false
                        track.dragIndex = -1
                    }
                }
            }
        }
    }
}
