import QtQuick
import QtQuick.Controls.Basic
import VudedareZOR
import VudedareZOR.Bridge

// The UI language, bound two-way to the model's language code.
Rectangle {
    id: frame
    implicitWidth: 135 + 10
    implicitHeight: picker.implicitHeight + 10
    radius: 9
    color: Theme.withAlpha(Theme.accent, 0.08)
    border.color: Theme.withAlpha(Theme.accent, 0.6)
    border.width: 1

    FocusRing {
        shown: picker.visualFocus
        baseRadius: 9
    }

    readonly property var entries: [
        { text: "🇬🇧 English", code: "en" },
        { text: "🇩🇪 Deutsch", code: "de" },
        { text: "🇪🇸 Español", code: "es" }
    ]

    ComboBox {
        id: picker
        objectName: "languagePicker"
        x: 5
        y: 5
        width: 135
        model: frame.entries
        textRole: "text"
        valueRole: "code"
        font.pixelSize: Theme.body
        Accessible.name: Theme.t("language")
        currentIndex: frame.entries.findIndex(e => e.code === Model.language)
        onActivated: index => Model.language = frame.entries[index].code
        background: Item {}
        contentItem: Text {
            leftPadding: 6
            text: picker.displayText
            font: picker.font
            color: Theme.primaryText
            verticalAlignment: Text.AlignVCenter
        }
        // The list draws its own light texts on a dark surface: every entry, the current one
        // (bold) and the highlighted one included, stays legible.
        delegate: ItemDelegate {
            id: entry
            required property var modelData
            required property int index
            width: ListView.view.width
            text: modelData.text
            highlighted: picker.highlightedIndex === index
            hoverEnabled: picker.hoverEnabled
            font.pixelSize: Theme.body
            font.weight: picker.currentIndex === index ? Font.DemiBold : Font.Normal
            contentItem: Text {
                leftPadding: 0
                text: entry.text
                font: entry.font
                color: Theme.primaryText
                verticalAlignment: Text.AlignVCenter
                elide: Text.ElideRight
            }
            background: Rectangle {
                radius: 5
                color: entry.highlighted || entry.down ? Theme.popupHighlight : "transparent"
            }
        }
        popup: Popup {
            y: picker.height + 2
            width: picker.width
            padding: 4
            implicitHeight: contentItem.implicitHeight + topPadding + bottomPadding
            contentItem: ListView {
                clip: true
                implicitHeight: contentHeight
                model: picker.delegateModel
                currentIndex: picker.highlightedIndex
                highlightMoveDuration: 0
            }
            background: Rectangle {
                radius: 9
                color: Theme.popupSurface
                border.width: 1
                border.color: Theme.withAlpha(Theme.accent, 0.6)
            }
        }
    }
}
