import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import VudedareZOR
import VudedareZOR.Bridge

// The account's e-mail (opens the profile page), sign-out and the version.
RowLayout {
    AbstractButton {
        objectName: "accountButton"
        visible: Model.hasCustomer
        Accessible.name: Model.customerEmail
        contentItem: RowLayout {
            Symbol { name: "person.crop.circle"; color: Theme.accent; size: 14 }
            Text {
                text: Model.customerEmail
                font.pixelSize: Theme.caption
                color: Theme.secondaryText
            }
        }
        background: Item {}
        onClicked: Model.openAccountPage(false)
    }
    Item { Layout.fillWidth: true }
    AbstractButton {
        id: signOut
        objectName: "signOutButton"
        visible: Model.hasCustomer
        enabled: Model.phase !== "signingOut"
        text: Theme.t("logOut")
        Accessible.name: text
        contentItem: Text {
            text: signOut.text
            font.pixelSize: Theme.body
            color: Theme.accent
            opacity: signOut.enabled ? 1.0 : 0.4
        }
        background: Item {}
        onClicked: Model.signOut()
    }
    Text {
        text: "v0.1.0"
        font.pixelSize: Theme.caption
        color: Theme.tertiaryText
    }
}
