import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import VudedareZOR
import VudedareZOR.Bridge

// The window's content: header, preview notice, the sign-in or the signed-in screen, the error
// banner and the footer, over the backdrop.
Item {
    id: root
    objectName: "contentView"

    // The sign-in form's state; it lives as long as the window, never on disk.
    property string email: ""
    property string password: ""
    property bool showPassword: false
    property bool rememberCredentials: true

    // The dark colour scheme for the standard controls inside the window.
    palette.window: Theme.windowBase
    palette.windowText: Theme.primaryText
    palette.base: "#1d1a2b"
    palette.text: Theme.primaryText
    palette.button: "#2c283d"
    palette.buttonText: Theme.primaryText
    palette.highlight: Theme.accent
    palette.highlightedText: "white"
    palette.light: "#4a4463"
    palette.midlight: "#3a354f"
    palette.mid: "#6b6680"
    palette.dark: "#b9b4c9"
    palette.shadow: "black"
    palette.toolTipBase: "#2c283d"
    palette.toolTipText: Theme.primaryText
    palette.placeholderText: Theme.tertiaryText

    // The sign-in screen leaves when a customer appears: the password does not stay behind.
    Connections {
        target: Model
        function onCustomerChanged() {
            if (Model.hasCustomer) {
                root.password = ""
                root.showPassword = false
            }
        }
    }

    WindowBackdrop {
        anchors.fill: parent
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 32
        spacing: 24

        HeaderView {
            Layout.fillWidth: true
        }
        Text {
            objectName: "previewNotice"
            visible: Model.preview
            text: Theme.t("previewNotice")
            font.pixelSize: Theme.caption
            color: Theme.orange
        }
        ScrollView {
            id: mainArea
            objectName: "mainArea"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentWidth: availableWidth
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

            Column {
                width: mainArea.availableWidth
                SignInView {
                    objectName: "signInView"
                    visible: !Model.hasCustomer
                    width: parent.width
                    form: root
                }
                AccountView {
                    objectName: "accountView"
                    visible: Model.hasCustomer
                    width: parent.width
                }
            }
        }
        ErrorBanner {
            objectName: "errorBanner"
            Layout.fillWidth: true
            visible: Model.hasError
        }
        FooterView {
            objectName: "footer"
            Layout.fillWidth: true
        }
    }
}
