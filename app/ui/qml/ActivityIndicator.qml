import QtQuick
import QtQuick.Controls.Basic
import VudedareZOR

// An indeterminate progress indicator: twelve spokes fading around a circle, turning one spoke
// at a time, drawn over the whole of the control (no padding eats into it).
BusyIndicator {
    id: control
    // 16 for the small size, 12 for the mini size.
    property real diameter: 16

    padding: 0
    implicitWidth: diameter
    implicitHeight: diameter

    contentItem: Item {
        id: wheel
        property int step: 0
        rotation: step * 30

        Repeater {
            model: 12
            Rectangle {
                id: spoke
                required property int index
                x: (wheel.width - width) / 2
                width: Math.max(1.5, wheel.width / 9)
                height: wheel.height * 0.28
                radius: width / 2
                antialiasing: true
                color: Theme.primaryText
                // The spoke ahead of the turn is the brightest; the ones behind it fade out.
                opacity: 0.15 + 0.85 * spoke.index / 11
                transform: Rotation {
                    origin.x: spoke.width / 2
                    origin.y: wheel.height / 2
                    angle: spoke.index * 30
                }
            }
        }
        NumberAnimation on step {
            from: 0
            to: 12
            duration: 1000
            loops: Animation.Infinite
            running: control.running && control.visible
        }
    }
}
