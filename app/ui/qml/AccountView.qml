import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import VudedareZOR
import VudedareZOR.Bridge

// The signed-in screen: plan heading, access notice, connection card and locations.
ColumnLayout {
    spacing: 20

    RowLayout {
        Layout.fillWidth: true
        ColumnLayout {
            spacing: 6
            Text {
                text: Theme.t("yourConnection")
                font.pixelSize: 28
                font.bold: true
                color: Theme.primaryText
            }
            Text {
                text: Theme.t("chooseLocationHint")
                font.pixelSize: Theme.callout
                color: Theme.secondaryText
            }
        }
        Item { Layout.fillWidth: true }
        Text {
            objectName: "planUnavailableText"
            visible: !Model.hasSubscription
            text: Theme.t("planUnavailable")
            font.pixelSize: Theme.caption
            color: Theme.secondaryText
        }
        PlanBadge {
            visible: Model.hasSubscription
        }
    }

    AccessNotice {
        Layout.fillWidth: true
        visible: !Model.hasAccess || !Model.accessAllowed
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 22
        ConnectionCard {
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            Layout.alignment: Qt.AlignTop
        }
        LocationSection {
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            Layout.alignment: Qt.AlignTop
        }
    }
}
