import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import VudedareZOR
import VudedareZOR.Bridge

// The locations to connect to; choosing one never connects or switches by itself.
Rectangle {
    id: section
    objectName: "locationSection"
    implicitHeight: column.implicitHeight + 44
    radius: 20
    color: Theme.background

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 22
        spacing: 15

        RowLayout {
            Layout.fillWidth: true
            Text {
                text: Theme.t("locations")
                font.pixelSize: Theme.headline
                font.bold: true
                color: Theme.primaryText
            }
            Item { Layout.fillWidth: true }
            Symbol { name: "globe.europe.africa"; color: Theme.accent; size: 15 }
        }
        ScrollView {
            id: scroll
            objectName: "locationScroll"
            Layout.fillWidth: true
            Layout.preferredHeight: 210
            // The indicator, shown while the list is taller than its frame, lies in the card's
            // padding beside the rows.
            Layout.rightMargin: -Theme.scrollGutter
            rightPadding: Theme.scrollGutter
            clip: true
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
            ScrollBar.vertical.policy: contentHeight > availableHeight ? ScrollBar.AlwaysOn
                                                                       : ScrollBar.AlwaysOff
            contentWidth: availableWidth

            Column {
                width: scroll.availableWidth
                spacing: 9
                Repeater {
                    model: Model.locations
                    LocationRow {
                        width: parent.width
                    }
                }
                Text {
                    objectName: "noLocationsText"
                    visible: Model.locations.count === 0
                    width: parent.width
                    topPadding: 24
                    bottomPadding: 24
                    horizontalAlignment: Text.AlignHCenter
                    text: Theme.t("noLocations")
                    font.pixelSize: Theme.body
                    color: Theme.secondaryText
                }
            }
        }
        BorderedButton {
            objectName: "switchLocationButton"
            visible: Model.phase === "connected"
            enabled: !Model.busy
            text: Theme.t("switchLocation")
            font.pixelSize: Theme.body
            onClicked: Model.switchLocation()
        }
    }
}
