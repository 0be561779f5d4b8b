#!/bin/sh
# Runs a command against a private Secret Service, never the user's own keyring: a fresh session
# bus without activatable services, and GNOME Keyring with its login keyring in a temporary
# HOME and XDG folders that are removed afterwards. Works without a desktop session and as root.
#
#   with_secret_service.sh [--no-secret-service | --locked-at-start] command [args...]
#
# By default the login keyring is created and unlocked (VZ_SECRET_SERVICE=private).
# --no-secret-service starts the bus alone, so the command finds no Secret Service at all
#   (VZ_SECRET_SERVICE=none).
# --locked-at-start runs the command twice on the same keyring file: first unlocked
#   (VZ_SECRET_SERVICE=seed) to store items, then after a daemon restart that leaves the
#   keyring locked, as after a login that did not unlock it (VZ_SECRET_SERVICE=locked).
# Tests check VZ_SECRET_SERVICE before they touch a keyring.
set -eu

mode=private
case "${1:-}" in
  --no-secret-service) mode=none; shift ;;
  --locked-at-start) mode=locked-at-start; shift ;;
esac

root=$(mktemp -d "${TMPDIR:-/tmp}/vz-secret-service.XXXXXX")
trap 'rm -rf "$root"' EXIT
trap 'exit 130' INT TERM

export HOME="$root/home"
export XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache"
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
unset DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK DISPLAY WAYLAND_DISPLAY

# session NAME MODE SCRIPT command...: runs SCRIPT with the command as its arguments on a bus of
# its own. Each session has its own runtime folder, so a keyring daemon that is still shutting
# down from an earlier session is never found again. Nothing on the bus is activated on
# demand: no second keyring daemon, and no unlock prompter that could wait for a display.
session() {
  name=$1 VZ_SECRET_SERVICE=$2 script=$3
  shift 3
  export VZ_SECRET_SERVICE XDG_RUNTIME_DIR="$root/runtime-$name"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  cat >"$XDG_RUNTIME_DIR/bus.conf" <<CONF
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
  # A bus daemon started as root tries to raise its descriptor limit to 65536 and warns when the
  # hard limit is lower; that says nothing anyone here can act on, so only that line is dropped.
  cat >"$XDG_RUNTIME_DIR/dbus-daemon" <<'DAEMON'
#!/bin/bash
# The filter must not hold the pipe on which the daemon tells its address: the session's start
# waits for that pipe to close.
address_fd="" previous=""
for arg in "$@"; do
  [ "$previous" = --print-address ] && address_fd=$arg
  previous=$arg
done
exec dbus-daemon "$@" 2> >(
  [[ $address_fd =~ ^[0-9]+$ ]] && eval "exec $address_fd>&-"
  exec grep --line-buffered -v 'Failed to set fd limit' >&2)
DAEMON
  chmod 700 "$XDG_RUNTIME_DIR/dbus-daemon"
  dbus-run-session --config-file="$XDG_RUNTIME_DIR/bus.conf" \
    --dbus-daemon="$XDG_RUNTIME_DIR/dbus-daemon" -- sh -ec "$script" sh "$@"
}

# --unlock creates the login keyring with this throwaway password, or unlocks it. The daemon
# forks before it claims its bus name, so the command starts once the name has appeared.
unlocked='
  printf "%s" "vz-test-keyring" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  gdbus wait --session --timeout=20 org.freedesktop.secrets
  exec "$@"'
locked='
  gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1
  gdbus wait --session --timeout=20 org.freedesktop.secrets
  exec "$@"'
alone='exec "$@"'

case $mode in
  private) session main private "$unlocked" "$@" ;;
  none) session main none "$alone" "$@" ;;
  locked-at-start)
    session seed seed "$unlocked" "$@"
    session locked locked "$locked" "$@"
    ;;
esac
