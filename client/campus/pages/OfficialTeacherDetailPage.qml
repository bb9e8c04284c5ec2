import QtQuick
import QtQuick.Layouts
import Velmira.Theme
import Velmira.ShellCore
import Velmira.AppServices
import Velmira.Campus

// One teacher's official profile, with the students' reviews at its foot.
Rectangle {
    id: page

    property var model: null
    readonly property var card: model ? model.card : ({})
    readonly property var tokens: ZuviTheme.tokens

    objectName: "officialTeacherDetailPage"
    color: tokens.canvas

    component TextSection: ZuviSurfaceCard {
        id: textSection
        property string chinese
        property string english
        Layout.fillWidth: true
        ColumnLayout {
            spacing: page.tokens.spaceMd
            TextEdit {
                Layout.fillWidth: true
                visible: textSection.chinese !== ""
                text: textSection.chinese
                readOnly: true
                selectByMouse: true
                wrapMode: Text.Wrap
                color: page.tokens.textPrimary
                font.family: ZuviFonts.textFamily
                font.pixelSize: 15
                textFormat: TextEdit.PlainText
            }
            ZuviDivider { Layout.fillWidth: true; visible: textSection.chinese !== "" && textSection.english !== "" }
            TextEdit {
                Layout.fillWidth: true
                visible: textSection.english !== ""
                text: textSection.english
                readOnly: true
                selectByMouse: true
                wrapMode: Text.Wrap
                color: page.tokens.textSecondary
                font.family: ZuviFonts.textFamily
                font.pixelSize: 14
                textFormat: TextEdit.PlainText
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            Layout.preferredHeight: 56
            Layout.leftMargin: page.tokens.spaceSm
            Layout.rightMargin: page.tokens.spaceSm
            ZuviIconButton {
                objectName: "teacher-detail-back"
                iconRole: "back"
                tooltip: "返回"
                onClicked: ZuviNavigation.pop(page)
            }
            ZuviText {
                objectName: "teacher-detail-title"
                Layout.fillWidth: true
                Layout.leftMargin: page.tokens.spaceSm
                text: page.card.displayName || ""
                textStyle: "titleLarge"
                weight: 700
                maximumLineCount: 1
                elide: Text.ElideRight
            }
        }
        Flickable {
            id: scroller
            objectName: "teacher-detail-scroll"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentHeight: column.implicitHeight + 24 + ZuviAdaptive.floatingButtonRoom
            ColumnLayout {
                id: column
                y: 24
                width: Math.min(scroller.width - 48, 1120)
                x: (scroller.width - width) / 2
                spacing: page.tokens.spaceLg

                // Identity card.
                ZuviSurfaceCard {
                    id: identity
                    objectName: "teacher-identity"
                    Layout.fillWidth: true
                    padding: 24
                    readonly property bool roomy: width >= 560
                    GridLayout {
                        columns: identity.roomy ? 2 : 1
                        columnSpacing: 24
                        rowSpacing: 16
                        TeacherPortrait {
                            objectName: "teacher-detail-portrait"
                            Layout.alignment: Qt.AlignTop
                            size: identity.roomy ? 144 : 112
                            photoUrl: page.card.photoUrl || ""
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: page.tokens.spaceSm
                            ZuviText {
                                Layout.fillWidth: true
                                text: page.card.displayName || ""
                                textStyle: "headlineSmall"
                                weight: 800
                                wrapMode: Text.Wrap
                            }
                            ZuviText {
                                Layout.fillWidth: true
                                visible: text !== ""
                                text: page.card.englishName || ""
                                color: page.tokens.textSecondary
                                wrapMode: Text.Wrap
                            }
                            ZuviText {
                                Layout.fillWidth: true
                                visible: text !== ""
                                text: page.card.displayTitle || ""
                                wrapMode: Text.Wrap
                            }
                            Flow {
                                Layout.fillWidth: true
                                spacing: page.tokens.spaceSm
                                CampusContactChip {
                                    objectName: "teacher-email-chip"
                                    visible: !!page.card.email
                                    iconRole: "mail"
                                    text: page.card.email || ""
                                    actionable: true
                                    onClicked: page.model.composeEmail(page, page.card.email)
                                }
                                CampusContactChip {
                                    objectName: "teacher-phone-chip"
                                    visible: page.model && page.model.telephone !== ""
                                    iconRole: "phone"
                                    text: page.model ? page.model.telephone : ""
                                    actionable: true
                                    onClicked: page.model.dial(page.model.telephone)
                                }
                                CampusContactChip {
                                    visible: page.model && page.model.office !== ""
                                    iconRole: "place"
                                    text: page.model ? page.model.office : ""
                                }
                            }
                            ZuviText {
                                Layout.fillWidth: true
                                visible: text !== ""
                                text: page.model ? page.model.units : ""
                                color: page.tokens.textSecondary
                                wrapMode: Text.Wrap
                            }
                            ZuviDivider {
                                Layout.fillWidth: true
                                visible: page.model && page.model.linkGroups.length > 0
                            }
                            Repeater {
                                model: page.model ? page.model.linkGroups : []
                                RowLayout {
                                    id: rowLayoutDelegate
                                    required property var modelData
                                    Layout.fillWidth: true
                                    spacing: page.tokens.spaceSm
                                    ZuviIcon { role: rowLayoutDelegate.modelData.icon; size: 18; color: page.tokens.textSecondary; Layout.alignment: Qt.AlignTop }
                                    ZuviText {
                                        Layout.preferredWidth: 80
                                        Layout.alignment: Qt.AlignTop
                                        text: rowLayoutDelegate.modelData.label
                                        color: page.tokens.textSecondary
                                    }
                                    Flow {
                                        Layout.fillWidth: true
                                        spacing: page.tokens.spaceSm
                                        Repeater {
                                            model: rowLayoutDelegate.modelData.links
                                            CampusContactChip {
                                                required property var modelData
                                                iconRole: modelData.url !== "" ? "open_in_new" : "activity_url"
                                                text: modelData.name
                                                actionable: modelData.url !== ""
                                                onClicked: page.model.openLink(page, modelData.name, modelData.url)
                                            }
                                        }
                                    }
                                }
                            }
                        }
                    }
                }

                ZuviSectionHeader {
                    Layout.fillWidth: true
                    visible: page.model && (page.model.academicCn !== "" || page.model.academicEn !== "")
                    title: "研究领域"
                }
                TextSection {
                    visible: page.model && (page.model.academicCn !== "" || page.model.academicEn !== "")
                    chinese: page.model ? page.model.academicCn : ""
                    english: page.model ? page.model.academicEn : ""
                }
                ZuviSectionHeader {
                    Layout.fillWidth: true
                    visible: page.model && (page.model.educationCn !== "" || page.model.educationEn !== "")
                    title: "教育经历"
                }
                TextSection {
                    visible: page.model && (page.model.educationCn !== "" || page.model.educationEn !== "")
                    chinese: page.model ? page.model.educationCn : ""
                    english: page.model ? page.model.educationEn : ""
                }
                Repeater {
                    model: page.model ? page.model.sections : []
                    ColumnLayout {
                        id: profileSection
                        required property var modelData
                        Layout.fillWidth: true
                        spacing: page.tokens.spaceMd
                        ZuviSectionHeader { Layout.fillWidth: true; title: profileSection.modelData.name }
                        ZuviSurfaceCard {
                            Layout.fillWidth: true
                            ColumnLayout {
                                spacing: page.tokens.spaceMd
                                Repeater {
                                    model: profileSection.modelData.items
                                    ColumnLayout {
                                        id: columnLayoutDelegate
                                        required property var modelData
                                        required property int index
                                        Layout.fillWidth: true
                                        spacing: page.tokens.spaceXs
                                        ZuviDivider { Layout.fillWidth: true; visible: columnLayoutDelegate.index > 0 }
                                        ZuviText { Layout.fillWidth: true; visible: text !== ""; text: columnLayoutDelegate.modelData.title; weight: 600; wrapMode: Text.Wrap }
                                        ZuviText { Layout.fillWidth: true; visible: text !== ""; text: columnLayoutDelegate.modelData.content; wrapMode: Text.Wrap; lineHeightMode: Text.ProportionalHeight; lineHeight: 1.7 }
                                        AppActionButton {
                                            visible: columnLayoutDelegate.modelData.link !== ""
                                            text: "打开"
                                            iconRole: "open_in_new"
                                            onClicked: page.model.openLink(page, columnLayoutDelegate.modelData.title !== "" ? columnLayoutDelegate.modelData.title : profileSection.modelData.name,
                                                                           columnLayoutDelegate.modelData.link)
                                        }
                                    }
                                }
                            }
                        }
                    }
                }

                TeacherReviewsSection {
                    Layout.fillWidth: true
                    teacherModel: page.model
                }
            }
        }
    }
}
