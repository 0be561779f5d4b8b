import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import VudedareZOR
import VudedareZOR.Bridge

// The window's content: header, preview notice, the sign-in or the signed-in screen, the error
// banner and the footer, over the backdrop.
Item {
    id: root
    objectName: "contentView"

    // The sign-in form's state; it lives as long as the window, never on disk.
    property string email: ""
    property string password: ""
    property bool showPassword: false
    property bool rememberCredentials: true

    // The dark colour scheme for the standard controls inside the window.
    palette.window: Theme.windowBase
    palette.windowText: Theme.primaryText
    palette.base: "#1d1a2b"
    palette.text: Theme.primaryText
    palette.button: "#2c283d"
    palette.buttonText: Theme.primaryText
    palette.highlight: Theme.accent
    palette.highlightedText: "white"
    palette.light: "#4a4463"
    palette.midlight: "#3a354f"
    palette.mid: "#6b6680"
    palette.dark: "#b9b4c9"
    palette.shadow: "black"
    palette.toolTipBase: "#2c283d"
    palette.toolTipText: Theme.primaryText
    palette.placeholderText: Theme.tertiaryText

    // The sign-in screen leaves when a customer appears: the password does not stay behind.
    Connections {
        target: Model
        function onCustomerChanged() {
            if (Model.hasCustomer) {
                root.password = ""
                root.showPassword = false
            }
        }
    }

    // Focus moved by the keyboard brings its control into view: each scroll view around it
    // scrolls as far as needed, the ring included. A click leaves the view where it is.
    function reveal(item) {
        const margin = 8
        for (let view = item ? item.parent : null; view; view = view.parent) {
            if (!(view instanceof Flickable))
                continue
            const top = item.mapToItem(view, 0, 0).y - margin
            const bottom = top + item.height + 2 * margin
            let y = view.contentY
            if (top < 0)
                y += top
            else if (bottom > view.height)
                y += Math.min(top, bottom - view.height)
            view.contentY = Math.max(view.originY,
                                     Math.min(y, view.originY + view.contentHeight - view.height))
        }
    }
    Connections {
        target: root.Window.window
        function onActiveFocusItemChanged() {
            const item = root.Window.activeFocusItem
            if (item && (item.focusReason === Qt.TabFocusReason
                         || item.focusReason === Qt.BacktabFocusReason))
                root.reveal(item)
        }
    }

    WindowBackdrop {
        anchors.fill: parent
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 32
        spacing: 24

        HeaderView {
            Layout.fillWidth: true
        }
        Text {
            objectName: "previewNotice"
            visible: Model.preview
            text: Theme.t("previewNotice")
            font.pixelSize: Theme.caption
            color: Theme.orange
        }
        // Cards keep their natural height; the area scrolls. Its indicator shows whenever the
        // content is taller than the area, in the window's margin beside the content.
        ScrollView {
            id: mainArea
            objectName: "mainArea"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.rightMargin: -Theme.scrollGutter
            rightPadding: Theme.scrollGutter
            clip: true
            contentWidth: availableWidth
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
            ScrollBar.vertical.policy: contentHeight > availableHeight ? ScrollBar.AlwaysOn
                                                                       : ScrollBar.AlwaysOff

            Column {
                width: mainArea.availableWidth
                SignInView {
                    objectName: "signInView"
                    visible: !Model.hasCustomer
                    width: parent.width
                    form: root
                }
                AccountView {
                    objectName: "accountView"
                    visible: Model.hasCustomer
                    width: parent.width
                }
            }
        }
        ErrorBanner {
            objectName: "errorBanner"
            Layout.fillWidth: true
            visible: Model.hasError
        }
        FooterView {
            objectName: "footer"
            Layout.fillWidth: true
        }
    }
}
