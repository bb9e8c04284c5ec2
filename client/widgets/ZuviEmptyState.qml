import QtQuick
import Velmira.Theme

ZuviStatePanel {
    leading: ZuviIcon {
        objectName: "zuviEmptyStateIcon"
        role: "empty"
        size: 32
        color: ZuviTheme.tokens.textMuted
    }
}
