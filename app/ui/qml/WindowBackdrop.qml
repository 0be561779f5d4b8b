import QtQuick
import QtQuick.Shapes
import VudedareZOR
import VudedareZOR.Bridge

// The flat base colour with the violet glow from the top-leading corner.
Item {
    Rectangle {
        anchors.fill: parent
        color: Theme.windowBase
    }
    Shape {
        anchors.fill: parent
        ShapePath {
            strokeWidth: -1
            fillGradient: RadialGradient {
                centerX: 0
                centerY: 0
                centerRadius: 650
                focalX: 0
                focalY: 0
                GradientStop { position: 20 / 650; color: Theme.withAlpha(Theme.accent, 0.13) }
                GradientStop { position: 1.0; color: "transparent" }
            }
            startX: 0; startY: 0
            PathLine { x: 650; y: 0 }
            PathLine { x: 650; y: 650 }
            PathLine { x: 0; y: 650 }
            PathLine { x: 0; y: 0 }
        }
    }
}
