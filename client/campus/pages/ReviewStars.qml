import QtQuick
import Velmira.Theme

// Five stars, the first `filled` in the warning colour.
Row {
    id: stars
    property int filled: 0
    property real value: 0
    property real size: 18
    spacing: 1
    Accessible.role: Accessible.StaticText
    Accessible.name: "评分 " + value.toFixed(1) + " / 5"
    Repeater {
        model: 5
        ZuviIcon {
            required property int index
            role: "star"
            size: stars.size
            color: index < stars.filled ? ZuviTheme.tokens.warningText : ZuviTheme.tokens.border
        }
    }
}
