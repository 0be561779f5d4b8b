pragma Singleton
import QtQuick
import VudedareZOR.Bridge

// Colours, type sizes and the text lookup shared by every view of the window.
QtObject {
    readonly property color accent: Qt.rgba(0.65, 0.39, 1.0, 1.0)
    readonly property color background: Qt.rgba(0.075, 0.066, 0.12, 1.0)
    readonly property color windowBase: Qt.rgba(0.035, 0.027, 0.065, 1.0)
    readonly property color green: "#30d158"
    readonly property color red: "#ff453a"
    readonly property color orange: "#ff9f0a"
    readonly property color primaryText: "#ffffff"
    readonly property color secondaryText: Qt.rgba(1, 1, 1, 0.55)
    readonly property color tertiaryText: Qt.rgba(1, 1, 1, 0.25)
    // Lighter than the accent, so it stands apart from accent fills and on the dark backdrop.
    readonly property color focusRing: Qt.rgba(0.8, 0.66, 1.0, 1.0)
    // A popup's surface, and the highlight of its current entry (white text reads 4.5:1 and more
    // on both).
    readonly property color popupSurface: "#1d1a2b"
    readonly property color popupHighlight: "#4b3377"

    // The width beside a scrolling content that its indicator takes.
    readonly property int scrollGutter: 16

    readonly property int caption: 10
    readonly property int callout: 12
    readonly property int body: 13
    readonly property int headline: 13
    readonly property int title2: 17
    readonly property int title3: 15

    // Reading the language makes every binding that shows a text follow a language change.
    function t(key) {
        return Model.language, Model.localizedText(key)
    }

    function withAlpha(c, alpha) {
        return Qt.rgba(c.r, c.g, c.b, alpha)
    }

    // The address of one of our symbols, tinted.
    function symbol(name, c) {
        return "image://symbol/" + name + "?color=" + encodeURIComponent(c.toString())
    }
}
