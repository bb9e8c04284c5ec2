import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import Qt.labs.folderlistmodel
import Velmira.Theme

// Picks several files at once where the platform has no file dialog of its
// own: the toolkit's stand-in dialog chooses one file at a time. Folders
// open on a tap, files are ticked; "打开" answers with the ticked files in
// the order they were ticked.
T.Popup {
    id: chooser

    property string title
    property url folder
    // Name filters such as "*.pdf"; empty: every file.
    property var globs: []
    property var chosen: []

    signal accepted(var urls)
    signal rejected()

    // Ticked files as URL strings.
    function toggle(url) {
        const list = chosen.slice()
        const at = list.indexOf(url)
        if (at >= 0)
            list.splice(at, 1)
        else
            list.push(url)
        chosen = list
    }
    function up() {
        const text = folder.toString()
        const cut = text.lastIndexOf("/")
        if (cut > "file://".length)
            folder = text.substring(0, cut)
        else
            folder = "file:///"
    }

    // The window's content item, given by whoever opens it.
    objectName: "zuvi-file-chooser"
    modal: true
    focus: true
    closePolicy: T.Popup.CloseOnEscape
    anchors.centerIn: parent
    width: Math.min(640, (parent ? parent.width : 640) - 48)
    height: Math.min(560, (parent ? parent.height : 560) - 48)
    padding: ZuviTheme.tokens.spaceLg
    onClosed: if (!answered) rejected()
    property bool answered: false

    T.Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.32) }
    background: Rectangle {
        color: ZuviTheme.tokens.surface
        radius: ZuviTheme.tokens.radiusMd
        border.color: ZuviTheme.tokens.border
    }

    contentItem: ColumnLayout {
        spacing: ZuviTheme.tokens.spaceSm
        ZuviText {
            Layout.fillWidth: true
            text: chooser.title
            textStyle: "titleMedium"
            weight: 700
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: ZuviTheme.tokens.spaceSm
            ZuviIconButton {
                objectName: "zuvi-file-chooser-up"
                iconRole: "file_up"
                tooltip: "上一级"
                onClicked: chooser.up()
            }
            ZuviText {
                objectName: "zuvi-file-chooser-folder"
                Layout.fillWidth: true
                text: decodeURIComponent(chooser.folder.toString().replace(/^file:\/\//, ""))
                textStyle: "bodySmall"
                color: ZuviTheme.tokens.textSecondary
                wrapMode: Text.NoWrap
                elide: Text.ElideMiddle
            }
        }
        Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: ZuviTheme.tokens.border }
        ListView {
            id: files
            objectName: "zuvi-file-chooser-list"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: FolderListModel {
                folder: chooser.folder
                nameFilters: chooser.globs
                showDirsFirst: true
                showDotAndDotDot: false
                sortCaseSensitive: false
            }
            delegate: Rectangle {
                id: row
                required property string fileName
                required property url fileUrl
                required property bool fileIsDir
                readonly property bool picked: chooser.chosen.indexOf(fileUrl.toString()) >= 0
                objectName: "zuvi-file-chooser-row-" + fileName
                width: ListView.view.width
                height: 44
                color: picked ? ZuviTheme.tokens.infoContainer : rowArea.containsMouse ? ZuviTheme.tokens.surfaceMuted : "transparent"
                Accessible.role: row.fileIsDir ? Accessible.Button : Accessible.CheckBox
                Accessible.name: fileName
                Accessible.checked: picked
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: ZuviTheme.tokens.spaceSm
                    anchors.rightMargin: ZuviTheme.tokens.spaceSm
                    spacing: ZuviTheme.tokens.spaceSm
                    ZuviIcon {
                        role: row.fileIsDir ? "file_folder" : row.picked ? "file_checked" : "file_unchecked"
                        size: 20
                        color: row.picked ? ZuviTheme.tokens.brandText : ZuviTheme.tokens.textSecondary
                    }
                    ZuviText {
                        Layout.fillWidth: true
                        text: row.fileName
                        textStyle: "bodyMedium"
                        wrapMode: Text.NoWrap
                    }
                }
                MouseArea {
                    id: rowArea
                    anchors.fill: parent
                    hoverEnabled: true
                    onClicked: row.fileIsDir ? chooser.folder = row.fileUrl : chooser.toggle(row.fileUrl.toString())
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            ZuviText {
                objectName: "zuvi-file-chooser-count"
                Layout.fillWidth: true
                text: chooser.chosen.length > 0 ? "已选 " + chooser.chosen.length + " 个文件" : "点按文件以选择，可选多个"
                textStyle: "bodySmall"
                color: ZuviTheme.tokens.textSecondary
            }
            ZuviPickerActions {
                confirmText: "打开"
                confirmEnabled: chooser.chosen.length > 0
                onCancelled: chooser.close()
                onConfirmed: {
                    chooser.answered = true
                    const urls = chooser.chosen
                    chooser.close()
                    chooser.accepted(urls)
                }
            }
        }
    }
}
