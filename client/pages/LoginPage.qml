import QtQuick
import QtQuick.Controls.Basic as C
import Velmira.Theme
import Velmira.ShellCore
import Velmira.Shell

// The login screen: account name and password, the privacy-policy consent,
// wide and compact layouts and the overlay of a running restore.
FocusScope {
    id: page

    property var session: null
    property var environment: null
    readonly property var tokens: ZuviTheme.tokens
    readonly property bool busy: session !== null && session.isBusy
    readonly property bool wide: loginState.useWideLayout(width, height)
    readonly property real heroHeight: loginState.compactHeroHeight(height)

    objectName: "loginPage"

    function submit() {
        loginState.submit(userField.text, passwordField.text)
    }
    function openPrivacyPolicy() {
        const navigator = ZuviNavigation.of(page)
        if (!navigator)
            return
        if (!privacyPage)
            privacyPage = Qt.createComponent("qrc:/qt-project.org/imports/Velmira/Web/pages/OfficialWebPage.qml")
        navigator.pushPage(privacyPage, {title: "隐私政策", url: loginState.privacyPolicyUrl, sessionController: null},
                           "privacy-policy")
    }
    function keepAscii(field) {
        const kept = loginState.filterAscii(field.text)
        if (kept !== field.text) {
            const cursor = field.cursorPosition - (field.text.length - kept.length)
            field.text = kept
            field.cursorPosition = Math.max(0, Math.min(cursor, kept.length))
        }
        loginState.fieldEdited()
    }

    LoginPageState {
        id: loginState
        session: page.session
        environment: page.environment
        onFocusReleaseRequested: page.forceActiveFocus()
    }

    // Made from its file when first opened: the login screen does not wait
    // for the web page's types to load.
    property Component privacyPage: null
    readonly property url noticeUrl: "qrc:/qt-project.org/imports/Velmira/Theme/widgets/ZuviNotice.qml"

    Rectangle {
        anchors.fill: parent
        color: page.tokens.canvas
    }

    // The form, placed in whichever layout is shown.
    Column {
        id: form
        objectName: "loginForm"
        parent: {
            const layout = page.wide ? wideLayout.item : compactLayout.item
            return layout ? layout.formSlot : null
        }
        width: parent ? parent.width : 0
        spacing: page.tokens.spaceMd
        // The height of the messages that come and go under the fields; the
        // wide layout centres the form without them, so the fields stay
        // where they are when a message clears as the user types.
        readonly property real messagesHeight: (userError.visible ? userError.height + spacing : 0)
                                               + (passwordError.visible ? passwordError.height + spacing : 0)
                                               + (errorNotice.visible ? errorNotice.height + spacing : 0)
                                               + (consentNotice.visible ? consentNotice.height + spacing : 0)

        ZuviText {
            text: "User Id"
            textStyle: "labelLarge"
            color: page.tokens.textSecondary
        }
        C.TextField {
            id: userField
            objectName: "loginUserField"
            width: form.width
            enabled: !page.busy
            placeholderText: "Enter your ZUVI account"
            Accessible.name: "User Id"
            Accessible.description: placeholderText
            inputMethodHints: Qt.ImhLatinOnly | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase | Qt.ImhPreferLatin
            font.family: ZuviFonts.textFamily
            font.pixelSize: 16
            color: page.tokens.textPrimary
            placeholderTextColor: page.tokens.textMuted
            selectByMouse: true
            implicitHeight: page.tokens.controlMinHeight + 4
            leftPadding: page.tokens.spaceMd
            background: Rectangle {
                radius: page.tokens.radiusSm
                color: page.tokens.surfaceMuted
                border.width: userField.activeFocus ? 1.4 : 1
                border.color: loginState.userNameError !== "" ? page.tokens.danger
                              : userField.activeFocus ? page.tokens.brand : page.tokens.border
            }
            onTextEdited: page.keepAscii(userField)
            onAccepted: passwordField.forceActiveFocus()
            onActiveFocusChanged: loginState.credentialFocusChanged(userField.activeFocus || passwordField.activeFocus)
        }
        ZuviText {
            id: userError
            objectName: "loginUserError"
            visible: loginState.userNameError !== ""
            text: loginState.userNameError
            textStyle: "bodySmall"
            color: page.tokens.dangerText
        }
        ZuviText {
            text: "Password"
            textStyle: "labelLarge"
            color: page.tokens.textSecondary
        }
        C.TextField {
            id: passwordField
            objectName: "loginPasswordField"
            width: form.width
            enabled: !page.busy
            placeholderText: "Enter your Quorel password"
            // Read out by the client's own accessible interface: named, its
            // hint as its description, and its text as the mask only (the
            // Quick layer would read the password in the clear).
            readonly property bool zuviMaskedText: true
            readonly property string zuviAccessibleName: "Password"
            Accessible.name: zuviAccessibleName
            Accessible.description: placeholderText
            // Not marked as an editable text once complete: the Quick layer
            // would send each change of the text, in the clear, to a node so
            // marked. The client's interface still reads as a password field.
            Component.onCompleted: Qt.callLater(() => Accessible.role = Accessible.Client)
            echoMode: TextInput.Password
            inputMethodHints: Qt.ImhLatinOnly | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase | Qt.ImhSensitiveData
                              | Qt.ImhHiddenText
            font.family: ZuviFonts.textFamily
            font.pixelSize: 16
            color: page.tokens.textPrimary
            placeholderTextColor: page.tokens.textMuted
            implicitHeight: page.tokens.controlMinHeight + 4
            leftPadding: page.tokens.spaceMd
            background: Rectangle {
                radius: page.tokens.radiusSm
                color: page.tokens.surfaceMuted
                border.width: passwordField.activeFocus ? 1.4 : 1
                border.color: loginState.passwordError !== "" ? page.tokens.danger
                              : passwordField.activeFocus ? page.tokens.brand : page.tokens.border
            }
            onTextEdited: page.keepAscii(passwordField)
            onAccepted: page.submit()
            onActiveFocusChanged: loginState.credentialFocusChanged(userField.activeFocus || passwordField.activeFocus)
        }
        ZuviText {
            id: passwordError
            objectName: "loginPasswordError"
            visible: loginState.passwordError !== ""
            text: loginState.passwordError
            textStyle: "bodySmall"
            color: page.tokens.dangerText
        }
        // Notices, the progress ring and the restore overlay are built only
        // while they show. The notices and the overlay are made from their
        // files then: the first frame does not wait for their types.
        Loader {
            id: errorNotice
            width: form.width
            active: page.session !== null && page.session.errorMessage !== ""
            visible: active
            Component.onCompleted: setSource(page.noticeUrl, {objectName: "loginErrorNotice", kind: "danger"})
        }
        Binding {
            target: errorNotice.item
            property: "message"
            value: page.session !== null ? page.session.errorMessage : ""
        }
        C.Button {
            id: submitButton
            objectName: "loginSubmitButton"
            width: form.width
            height: 56
            enabled: !page.busy
            text: "Sign In"
            Accessible.name: "Sign In"
            onClicked: page.submit()
            // Enter presses it as Space does.
            Keys.onReturnPressed: page.submit()
            Keys.onEnterPressed: page.submit()
            background: Rectangle {
                radius: page.tokens.radiusMd
                color: page.tokens.brand
                opacity: submitButton.enabled ? (submitButton.down ? 0.85 : 1) : 0.5
                ZuviFocusRing {
                    shown: submitButton.visualFocus
                    cornerRadius: page.tokens.radiusMd
                }
            }
            contentItem: Item {
                implicitHeight: 56
                ZuviText {
                    anchors.centerIn: parent
                    visible: !(page.session !== null && page.session.isLoggingIn)
                    text: submitButton.text
                    textStyle: "labelLarge"
                    color: "white"
                    font.pixelSize: 16
                }
                Loader {
                    anchors.centerIn: parent
                    active: page.session !== null && page.session.isLoggingIn
                    sourceComponent: ZuviProgressRing {
                        objectName: "loginSubmitProgress"
                        width: 22
                        height: 22
                        strokeWidth: 2.4
                        color: "white"
                    }
                }
            }
        }
        Row {
            objectName: "loginConsentRow"
            spacing: page.tokens.spaceXs
            ZuviCheckBox {
                id: consentBox
                objectName: "loginConsentBox"
                y: Math.round((parent.height - height) / 2)
                enabled: !page.busy
                checked: loginState.privacyConsent
                padding: 0
                Accessible.name: "接受隐私政策"
                onToggled: loginState.privacyConsent = checked
            }
            ZuviText {
                // Whole pixels, as a layout would place the link after it.
                width: Math.ceil(implicitWidth)
                y: Math.round((parent.height - height) / 2)
                text: "我已阅读并接受 "
                textStyle: "bodyMedium"
                color: page.tokens.textSecondary
                wrapMode: Text.NoWrap
                MouseArea {
                    anchors.fill: parent
                    enabled: !page.busy
                    onClicked: loginState.privacyConsent = !loginState.privacyConsent
                }
            }
            ZuviText {
                id: privacyLink
                objectName: "login-privacy-policy-link"
                y: Math.round((parent.height - height) / 2)
                text: "隐私政策"
                textStyle: "bodyMedium"
                weight: Font.Bold
                font.underline: true
                color: page.tokens.brandText
                wrapMode: Text.NoWrap
                opacity: page.busy ? 0.5 : 1
                // In the keyboard's round after the consent box.
                activeFocusOnTab: !page.busy
                Accessible.role: Accessible.Link
                Accessible.name: "隐私政策"
                Accessible.onPressAction: page.openPrivacyPolicy()
                Keys.onReturnPressed: page.openPrivacyPolicy()
                Keys.onEnterPressed: page.openPrivacyPolicy()
                Keys.onSpacePressed: page.openPrivacyPolicy()
                ZuviFocusRing {
                    shown: privacyLink.activeFocus
                    outset: 3
                }
                MouseArea {
                    anchors.fill: parent
                    enabled: !page.busy
                    cursorShape: Qt.PointingHandCursor
                    onClicked: page.openPrivacyPolicy()
                }
            }
        }
        Loader {
            id: consentNotice
            width: form.width
            active: loginState.consentError
            visible: active
            Component.onCompleted: setSource(page.noticeUrl, {objectName: "loginConsentNotice", kind: "danger",
                                                              message: "请先阅读并接受隐私政策"})
        }
    }

    // Tapping outside the fields takes the keyboard focus away.
    TapHandler {
        onTapped: page.forceActiveFocus()
    }

    Component {
        id: footerNote
        ZuviText {
            text: loginState.footerNote
            textStyle: "bodySmall"
            color: page.tokens.textMuted
            horizontalAlignment: Text.AlignHCenter
            lineHeight: Math.round(font.pixelSize * 1.5)
        }
    }

    // Only the layout shown is built, once the page has its size.
    Loader {
        id: wideLayout
        anchors.fill: parent
        active: page.width > 0 && page.wide
        sourceComponent: Row {
            objectName: "login-wide-layout"
            property Item formSlot: wideFormSlot

            LoginHero {
                width: parent.width * 11 / 20
                height: parent.height
            }
            Flickable {
                id: wideScroll
                width: parent.width * 9 / 20
                height: parent.height
                contentHeight: Math.max(height, wideColumn.implicitHeight + 2 * page.tokens.spaceXl)
                clip: true
                boundsBehavior: Flickable.StopAtBounds
                onMovementStarted: page.forceActiveFocus()

                Column {
                    id: wideColumn
                    width: Math.min(480, wideScroll.width - 2 * page.tokens.spaceXl)
                    x: (wideScroll.width - width) / 2
                    y: Math.max(page.tokens.spaceXl, (wideScroll.height - implicitHeight + form.messagesHeight) / 2)
                    spacing: page.tokens.spaceXl

                    ZuviText {
                        width: wideColumn.width
                        text: "连接你的校园生活"
                        textStyle: "headlineSmall"
                        color: page.tokens.textPrimary
                    }
                    Item {
                        id: wideFormSlot
                        width: wideColumn.width
                        implicitHeight: page.wide ? form.implicitHeight : 0
                    }
                    Loader {
                        width: wideColumn.width
                        sourceComponent: footerNote
                    }
                }
            }
        }
    }

    Loader {
        id: compactLayout
        anchors.fill: parent
        active: page.width > 0 && !page.wide
        sourceComponent: Flickable {
            id: compactScroll
            objectName: "login-compact-layout"
            property Item formSlot: compactFormSlot
            contentHeight: Math.max(height, compactColumn.implicitHeight)
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            onMovementStarted: page.forceActiveFocus()

            Column {
                id: compactColumn
                width: compactScroll.width

                LoginHero {
                    width: parent.width
                    height: page.heroHeight
                }
                Item {
                    width: parent.width
                    height: card.height - page.tokens.spaceXl
                    Rectangle {
                        id: card
                        y: -page.tokens.spaceXl
                        width: parent.width
                        height: compactFormSlot.implicitHeight + 2 * page.tokens.spaceXl
                        color: page.tokens.surface
                        radius: page.tokens.radiusLg
                        Rectangle {
                            // Square lower corners: only the top ones are rounded.
                            anchors.bottom: parent.bottom
                            width: parent.width
                            height: parent.radius
                            color: parent.color
                        }
                        Item {
                            id: compactFormSlot
                            x: page.tokens.spaceXl
                            y: page.tokens.spaceXl
                            width: parent.width - 2 * page.tokens.spaceXl
                            implicitHeight: page.wide ? 0 : form.implicitHeight
                        }
                    }
                }
                Item {
                    width: parent.width
                    height: loginState.compactGap(page.height, page.heroHeight, page.tokens.spaceXl)
                }
                Loader {
                    width: parent.width - 2 * page.tokens.spaceXl
                    x: page.tokens.spaceXl
                    sourceComponent: footerNote
                }
                Item {
                    width: parent.width
                    height: page.tokens.spaceXl
                }
            }
        }
    }

    Loader {
        anchors.fill: parent
        z: 10
        active: page.session !== null && page.session.isRestoringSession && !page.session.isLoggedIn
        sourceComponent: Rectangle {
            objectName: "loginRestoreOverlay"
            color: Qt.rgba(page.tokens.textPrimary.r, page.tokens.textPrimary.g, page.tokens.textPrimary.b, 0.24)
            MouseArea {
                anchors.fill: parent
                hoverEnabled: true
            }
            Loader {
                anchors.centerIn: parent
                Component.onCompleted: setSource("qrc:/qt-project.org/imports/Velmira/Theme/widgets/ZuviLoadingState.qml",
                                                 {message: "Restoring previous session"})
            }
        }
    }
}
