import QtQuick
import Velmira.Theme

// Stand-in for the course-site tab until its page is built.
StandInTabPage {
    // Asked when the page needs a login; the shell selects the user tab.
    property var onRequestLogin: null
    title: "Quorel"
}
