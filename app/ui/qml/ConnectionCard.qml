import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import VudedareZOR
import VudedareZOR.Bridge

// The tunnel's state with the ring, the connect or disconnect button and the traffic counters.
Rectangle {
    id: card
    objectName: "connectionCard"
    readonly property bool connected: Model.phase === "connected"
    readonly property bool active: ["connected", "connecting", "reconnecting", "blocked"]
                                   .indexOf(Model.phase) >= 0
    readonly property bool inProgress: Model.phase === "connecting" || Model.phase === "reconnecting"

    implicitHeight: column.implicitHeight + 48
    radius: 20
    color: Theme.background

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 24
        spacing: 18

        Item {
            objectName: "statusRing"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 14
            implicitWidth: 148 + 18
            implicitHeight: 148 + 18
            Rectangle {
                anchors.centerIn: parent
                width: 148
                height: 148
                radius: 74
                color: "transparent"
                border.width: 18
                border.color: Theme.withAlpha(Theme.accent, 0.1)
            }
            Rectangle {
                objectName: "statusDisc"
                anchors.centerIn: parent
                width: 124
                height: 124
                radius: 62
                color: card.connected ? Theme.withAlpha(Theme.green, 0.08)
                                      : Theme.withAlpha(Theme.accent, 0.09)
            }
            Symbol {
                objectName: "statusSymbol"
                anchors.centerIn: parent
                name: card.connected ? "checkmark.shield.fill" : "power"
                color: card.connected ? Theme.green : Theme.accent
                size: 43
            }
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            spacing: 7
            ActivityIndicator {
                objectName: "phaseProgress"
                visible: Model.busy || card.inProgress
                running: visible
                diameter: 12
            }
            Text {
                objectName: "phaseText"
                text: Theme.t(Model.phase)
                font.pixelSize: Theme.title3
                font.weight: Font.DemiBold
                color: Theme.primaryText
            }
        }
        Text {
            objectName: "phaseExplanation"
            Layout.fillWidth: true
            Layout.preferredHeight: 40
            text: Theme.t(card.connected ? "protectedBody"
                                         : Model.phase === "blocked" ? "blockedBody"
                                                                     : "disconnectedBody")
            font.pixelSize: Theme.callout
            color: Theme.secondaryText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
        }
        BorderedButton {
            objectName: "disconnectButton"
            Layout.fillWidth: true
            visible: card.active
            text: Theme.t("disconnect")
            font.pixelSize: Theme.body
            topPadding: 13
            bottomPadding: 13
            onClicked: Model.disconnectTunnel()
        }
        PellwickPrimaryButton {
            objectName: "connectButton"
            Layout.fillWidth: true
            visible: !card.active
            labelVerticalPadding: 7
            text: Theme.t("connect")
            enabled: !Model.busy && Model.hasAccess && Model.accessAllowed
                     && Model.selectedLocation !== ""
            onClicked: Model.connectTunnel()
        }
        RowLayout {
            objectName: "trafficLine"
            Layout.fillWidth: true
            Symbol { name: "arrow.down"; color: Theme.secondaryText; size: 10 }
            Text {
                objectName: "receivedText"
                text: Model.receivedText
                font.pixelSize: Theme.caption
                font.family: "DejaVu Sans Mono"
                color: Theme.secondaryText
            }
            Item { Layout.fillWidth: true }
            Symbol { name: "arrow.up"; color: Theme.secondaryText; size: 10 }
            Text {
                objectName: "sentText"
                text: Model.sentText
                font.pixelSize: Theme.caption
                font.family: "DejaVu Sans Mono"
                color: Theme.secondaryText
            }
        }
    }
}
