#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing the client need.
# Only missing packages are installed; nothing is done when all are present.
set -euo pipefail

packages=(
  # build
  g++ cmake ninja-build pkg-config lld
  # libraries of the client
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libsecret-1-dev
  libsystemd-dev libicu-dev gettext
  # tests, benchmarks, fuzzing, formatting
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  clang-14 libclang-rt-14-dev clang-format curl python3
  # a real Secret Service for the secret-store tests
  dbus dbus-daemon gnome-keyring
  # the window and the tray icon (Qt 6 with QML)
  qt6-base-dev qt6-declarative-dev qt6-svg-dev libgl-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-templates qml6-module-qtquick-window qml6-module-qtquick-shapes
  qml6-module-qtqml-workerscript qt6-qpa-plugins fonts-noto-color-emoji
  libglib2.0-dev gsettings-desktop-schemas
  # the demo's and the end-to-end test's tour of the window: input, screenshots, JSON
  xdotool imagemagick jq
  # checking the AppStream metainfo
  appstream
  # the window and the tray under a virtual display
  xvfb xauth trayer
  # a real browser for the browser sign-in test (run headless)
  chromium
  # the tunnel service's WireGuard data plane (userspace WireGuard, netlink, nftables)
  wireguard-go nftables libnl-3-dev libnl-route-3-dev libnftables-dev
  # the network-namespace test bed
  iproute2 procps
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
