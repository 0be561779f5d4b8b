import QtQuick
import VudedareZOR

// The keyboard focus of a control: a ring around the item it is placed in, a little outside its
// edge, or just inside it where a clipping list around the control would cut an outer ring off.
Rectangle {
    // Shown while the control has the focus from the keyboard.
    property bool shown: false
    // Negative: outside the edge.
    property real inset: -3
    property real baseRadius: 0

    anchors.fill: parent
    anchors.margins: inset
    radius: Math.max(0, baseRadius - inset)
    visible: shown
    color: "transparent"
    border.width: 2
    border.color: Theme.focusRing
}
