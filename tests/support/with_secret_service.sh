#!/bin/sh
# Runs a command against a private Secret Service, never the user's own keyring: a fresh session
# bus without activatable services, and GNOME Keyring with an unlocked login keyring in a
# temporary HOME and XDG folders that are removed afterwards. Works without a desktop session
# and as root.
#
#   with_secret_service.sh [--no-secret-service] command [args...]
#
# --no-secret-service starts the bus alone, so the command finds no Secret Service at all.
# The command sees VZ_SECRET_SERVICE=private (or =none), which tests check before they touch
# a keyring.
set -eu

mode=private
if [ "${1:-}" = "--no-secret-service" ]; then
  mode=none
  shift
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/vz-secret-service.XXXXXX")
trap 'rm -rf "$root"' EXIT
trap 'exit 130' INT TERM

export HOME="$root/home"
export XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache"
export XDG_RUNTIME_DIR="$root/runtime"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK DISPLAY WAYLAND_DISPLAY
export VZ_SECRET_SERVICE="$mode"

# Nothing is activated on demand: no second keyring daemon, and no unlock prompter that could
# wait for a display.
cat >"$root/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$XDG_RUNTIME_DIR</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

if [ "$mode" = private ]; then
  # --unlock creates the login keyring with this throwaway password and unlocks it. The daemon
  # forks before it claims its bus name, so the command starts once the name has appeared.
  dbus-run-session --config-file="$root/bus.conf" -- sh -ec '
    printf "%s" "vz-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    gdbus wait --session --timeout=20 org.freedesktop.secrets
    exec "$@"' sh "$@"
else
  dbus-run-session --config-file="$root/bus.conf" -- "$@"
fi
