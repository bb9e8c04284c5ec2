import QtQuick
import Velmira.Theme

ZuviStatePanel {
    property string message

    title: message
    leading: ZuviProgressRing {
        objectName: "zuviLoadingIndicator"
        width: 28
        height: 28
        strokeWidth: 3
    }
}
