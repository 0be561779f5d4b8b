import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import VudedareZOR
import VudedareZOR.Bridge

// One location: selectable only while it is in the plan, available and nothing runs.
AbstractButton {
    id: row
    // The list's values for this row; a change of the location updates them in place.
    required property string locationId
    required property string name
    required property bool allowed
    required property bool available
    readonly property bool selected: Model.selectedLocation === locationId
    readonly property bool usable: allowed && available

    objectName: "locationRow_" + locationId
    enabled: usable && !Model.busy
    padding: 14
    Accessible.name: name
    Accessible.role: Accessible.Button
    Accessible.selected: selected
    onClicked: Model.selectedLocation = locationId

    contentItem: RowLayout {
        spacing: 12
        // A row that cannot be chosen is dimmed; its highlight, if it was chosen earlier, stays.
        opacity: row.usable ? 1.0 : 0.45
        Symbol { name: "globe"; color: Theme.accent; size: Theme.title2 }
        ColumnLayout {
            spacing: 5
            Text {
                text: Theme.t(row.name)
                font.pixelSize: Theme.body
                font.weight: Font.Medium
                color: Theme.primaryText
            }
            Text {
                objectName: "locationStatus_" + row.locationId
                text: Theme.t(!row.allowed ? "notInPlan"
                                           : row.available ? "available" : "unavailable")
                font.pixelSize: Theme.caption
                color: Theme.secondaryText
            }
        }
        Item { Layout.fillWidth: true }
        Symbol {
            objectName: "checkmark_" + row.locationId
            visible: row.selected
            name: "checkmark.circle.fill"
            color: Theme.accent
            size: 15
        }
    }
    background: Rectangle {
        radius: 12
        color: row.selected ? Theme.withAlpha(Theme.accent, 0.13) : Qt.rgba(1, 1, 1, 0.025)
        border.width: 1
        border.color: row.selected ? Theme.withAlpha(Theme.accent, 0.55) : Qt.rgba(1, 1, 1, 0.06)
        // Inside the edge: the list clips its rows.
        FocusRing {
            shown: row.visualFocus
            inset: 0
            baseRadius: 12
        }
    }
}
