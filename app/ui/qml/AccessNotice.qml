import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import VudedareZOR
import VudedareZOR.Bridge

// Why the account may not connect: an unverified e-mail address or no plan.
Rectangle {
    id: notice
    objectName: "accessNotice"
    readonly property bool unverified: Model.hasCustomer && !Model.customerEmailVerified

    implicitHeight: column.implicitHeight + 40
    radius: 18
    color: Theme.background

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 20
        spacing: 12
        Text {
            objectName: "accessNoticeTitle"
            text: Theme.t(notice.unverified ? "verifyEmail" : "choosePlan")
            font.pixelSize: Theme.headline
            font.bold: true
            color: Theme.primaryText
        }
        Text {
            Layout.fillWidth: true
            text: Theme.t(notice.unverified ? "verifyEmailBody" : "choosePlanBody")
            font.pixelSize: Theme.body
            color: Theme.secondaryText
            wrapMode: Text.WordWrap
        }
        // Both buttons take the row's height, the taller of their two.
        RowLayout {
            spacing: 8
            PellwickPrimaryButton {
                objectName: "openAccountButton"
                Layout.fillHeight: true
                text: Theme.t("openAccount")
                // The subscription page to choose a plan; the profile page to verify the address.
                onClicked: Model.openAccountPage(Model.hasCustomer && Model.customerEmailVerified)
            }
            BorderedButton {
                objectName: "checkAccessButton"
                Layout.fillHeight: true
                text: Theme.t("checkAccess")
                font.pixelSize: Theme.body
                enabled: !Model.busy
                onClicked: Model.refreshAccount()
            }
        }
    }
}
