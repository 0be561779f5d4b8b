import QtQuick
import VudedareZOR
import VudedareZOR.Bridge

// One of the window's symbols at a point size, in one colour.
Image {
    property string name
    property color color: Theme.primaryText
    property int size: Theme.body

    source: Theme.symbol(name, color)
    sourceSize: Qt.size(size, size)
    width: size
    height: size
    fillMode: Image.PreserveAspectFit
    smooth: true
}
