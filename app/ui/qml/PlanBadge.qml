import QtQuick
import QtQuick.Layouts
import VudedareZOR
import VudedareZOR.Bridge

// The plan's state: green with the active plan's name, red without an active plan.
Rectangle {
    id: badge
    objectName: "planBadge"
    readonly property bool active: Model.activePlanName !== ""
    readonly property color tint: active ? Theme.green : Theme.red
    readonly property string title: active ? "VPN · " + Model.activePlanName
                                           : Theme.t("noActivePlan")

    implicitWidth: row.implicitWidth + 24
    implicitHeight: row.implicitHeight + 14
    radius: height / 2
    color: Theme.withAlpha(tint, 0.1)

    RowLayout {
        id: row
        anchors.centerIn: parent
        spacing: 4
        Symbol {
            name: badge.active ? "checkmark.seal.fill" : "xmark.seal.fill"
            color: badge.tint
            size: 11
        }
        Text {
            objectName: "planBadgeTitle"
            text: badge.title
            font.pixelSize: Theme.caption
            font.weight: Font.Medium
            color: badge.tint
        }
    }
}
