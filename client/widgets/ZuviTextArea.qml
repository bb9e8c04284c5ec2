import QtQuick
import QtQuick.Controls as C

// A multi-line editor that Tab and Shift+Tab leave for the next or previous
// control, as every field does: the keyboard is never kept inside, and no
// mail, question or note needs a tab character (a sent one turns into
// blanks).
C.TextArea {
    id: area

    function leave(event, forward) {
        event.accepted = true
        const next = area.nextItemInFocusChain(forward)
        if (next && next !== area)
            next.forceActiveFocus(forward ? Qt.TabFocusReason : Qt.BacktabFocusReason)
    }

    Keys.onTabPressed: (event) => area.leave(event, !(event.modifiers & Qt.ShiftModifier))
    Keys.onBacktabPressed: (event) => area.leave(event, false)
}
