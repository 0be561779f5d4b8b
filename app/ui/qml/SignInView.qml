import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import VudedareZOR
import VudedareZOR.Bridge

// The screen while no customer is signed in: password sign-in, account creation in the
// browser, and the progress of a running sign-in.
ColumnLayout {
    id: screen
    // The window's view state: email, password, showPassword, rememberCredentials.
    required property var form

    spacing: 10

    // The sign-in button is the screen's default button: Return signs in from any control of
    // the screen that does not take the key itself, as it would from the text fields.
    Keys.onReturnPressed: submitIfEnabled()
    Keys.onEnterPressed: submitIfEnabled()

    function submitIfEnabled() {
        if (signInButton.visible && signInButton.enabled)
            submitSignIn()
    }

    // Runs the password sign-in of the form; the password is cleared whatever the outcome.
    function submitSignIn() {
        if (Model.busy)
            return
        if (form.email.trim() === "")
            return
        if (form.password === "")
            return
        Model.signIn(form.email, form.password, "", form.rememberCredentials)
        form.password = ""
        form.showPassword = false
    }

    Item { Layout.preferredHeight: 8 }

    Rectangle {
        Layout.alignment: Qt.AlignHCenter
        implicitWidth: 28 + 24
        implicitHeight: 28 + 24
        radius: width / 2
        color: Theme.withAlpha(Theme.accent, 0.08)
        Symbol {
            anchors.centerIn: parent
            name: "shield.lefthalf.filled"
            color: Theme.accent
            size: 28
        }
    }
    Text {
        Layout.alignment: Qt.AlignHCenter
        text: Theme.t("welcomeTitle")
        font.pixelSize: 28
        font.bold: true
        color: Theme.primaryText
    }
    Text {
        Layout.alignment: Qt.AlignHCenter
        Layout.maximumWidth: 440
        Layout.fillWidth: true
        text: Theme.t("welcomeBody")
        font.pixelSize: Theme.body
        color: Theme.secondaryText
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
    }

    // Progress group.
    ActivityIndicator {
        objectName: "signInProgress"
        Layout.alignment: Qt.AlignHCenter
        visible: Model.busy
        running: visible
        diameter: 16
    }
    Text {
        objectName: "signInPhaseText"
        Layout.alignment: Qt.AlignHCenter
        visible: Model.busy
        text: Theme.t(Model.phase)
        font.pixelSize: Theme.body
        color: Theme.secondaryText
    }
    BorderedButton {
        objectName: "cancelSignInButton"
        Layout.alignment: Qt.AlignHCenter
        visible: Model.busy && Model.phase === "signingIn"
        text: Theme.t("cancel")
        font.pixelSize: Theme.body
        onClicked: Model.cancelSignIn()
    }

    // Form group.
    ColumnLayout {
        objectName: "loginForm"
        Layout.alignment: Qt.AlignHCenter
        Layout.maximumWidth: 340
        Layout.preferredWidth: 340
        visible: !Model.busy
        spacing: 10

        Text {
            text: Theme.t("emailAddress")
            font.pixelSize: Theme.caption
            color: Theme.secondaryText
        }
        TextField {
            id: emailInput
            objectName: "emailField"
            Layout.fillWidth: true
            text: screen.form.email
            onTextEdited: screen.form.email = text
            placeholderText: Theme.t("emailAddress")
            placeholderTextColor: Theme.tertiaryText
            Accessible.name: Theme.t("emailAddress")
            font.pixelSize: Theme.body
            color: Theme.primaryText
            inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
            onAccepted: screen.submitSignIn()
            background: Rectangle {
                radius: 5
                color: Qt.rgba(1, 1, 1, 0.05)
                border.width: 1
                border.color: Theme.withAlpha(Theme.secondaryText, 0.35)
                FocusRing {
                    shown: emailInput.activeFocus
                    baseRadius: 5
                }
            }
        }
        Text {
            text: Theme.t("password")
            font.pixelSize: Theme.caption
            color: Theme.secondaryText
        }
        PasswordField {
            Layout.fillWidth: true
            form: screen.form
            onSubmitted: screen.submitSignIn()
        }
        CheckboxToggle {
            objectName: "saveCredentialsCheckBox"
            text: Theme.t("saveCredentials")
            checked: screen.form.rememberCredentials
            onToggled: screen.form.rememberCredentials = checked
            font.pixelSize: Theme.caption
        }
        LoginItemControls {}
    }
    PellwickPrimaryButton {
        id: signInButton
        objectName: "signInButton"
        Layout.alignment: Qt.AlignHCenter
        visible: !Model.busy
        labelWidth: 220
        labelVerticalPadding: 9
        text: Theme.t("signIn")
        enabled: screen.form.email.trim() !== "" && screen.form.password !== ""
        onClicked: screen.submitSignIn()
    }
    AbstractButton {
        id: createAccount
        objectName: "createAccountButton"
        Layout.alignment: Qt.AlignHCenter
        visible: !Model.busy
        text: Theme.t("createAccount")
        Accessible.name: text
        contentItem: Text {
            text: createAccount.text
            font.pixelSize: Theme.body
            color: Theme.accent
        }
        background: Item {
            FocusRing { shown: createAccount.visualFocus; baseRadius: 3 }
        }
        onClicked: Model.signInWithBrowser(screen.form.rememberCredentials)
    }

    Text {
        Layout.alignment: Qt.AlignHCenter
        text: Theme.t("registrationBrowserHint")
        font.pixelSize: Theme.caption
        color: Theme.secondaryText
    }
    Item { Layout.preferredHeight: 8 }
}
