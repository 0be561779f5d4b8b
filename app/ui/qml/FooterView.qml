import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import VudedareZOR
import VudedareZOR.Bridge

// The account's e-mail (opens the profile page), sign-out and the version.
RowLayout {
    spacing: 8

    AbstractButton {
        id: account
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
        background: Item {
            FocusRing { shown: account.visualFocus; baseRadius: 3 }
        }
        onClicked: Model.openAccountPage(false)
    }
    Item { Layout.fillWidth: true }
    AbstractButton {
        id: signOut
        objectName: "signOutButton"
        visible: Model.hasCustomer
        enabled: Model.phase !== "signingOut"
        // Room for the focus ring, and a clear gap before the version.
        leftPadding: 4
        rightPadding: 4
        text: Theme.t("logOut")
        Accessible.name: text
        contentItem: Text {
            text: signOut.text
            font.pixelSize: Theme.body
            color: Theme.accent
            opacity: signOut.enabled ? 1.0 : 0.4
        }
        background: Item {
            FocusRing { shown: signOut.visualFocus; baseRadius: 3 }
        }
        onClicked: Model.signOut()
    }
    Text {
        objectName: "versionText"
        text: "v0.1.0"
        font.pixelSize: Theme.caption
        color: Theme.tertiaryText
    }
}
