#!/usr/bin/env bash
# Drives the real application on an X display (normally a virtual one from xvfb-run) the way a
# user would, with xdotool: sign in with a demo account through the window's fields, connect,
# switch location, disconnect and quit through the tray menu. After each step it writes a PNG of
# the window (and of the tray menu when it is open) and prints its path. Each step waits, with a
# bound, for the state it names: the simulated service's and the tunnel service's state, and the
# phase text in the window, which must match the text a preview of that phase draws. A state not
# reached in time fails the tour with what was awaited.
#
#   ui-tour.sh --app EXE --control URL --out DIR [--check] [--tunnel-service EXE]
#
# URL is the simulated service's control API; its GET /state tells when a step has landed. The
# application takes the development overrides (VUDEDAREZOR_*) from the environment.
# --check (the end-to-end test) starts the application as at login (hidden behind the tray
# icon), shows it with a second launch, and fails on any step that does not land in time.
# With --tunnel-service, the tunnel's state there is checked as well (its --status).
# Coordinates are the window's own (940 x 680, fixed layout); a layout change moves them here.
set -euo pipefail
# A virtual display has no GPU: the views draw with the software renderer.
export QT_QUICK_BACKEND="${QT_QUICK_BACKEND:-software}"

app="" control="" out="" check=0 tunnel_service=""
while [ $# -gt 0 ]; do
  case "$1" in
    --app) app="$2"; shift 2 ;;
    --control) control="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --check) check=1; shift ;;
    --tunnel-service) tunnel_service="$2"; shift 2 ;;
    *) echo "usage: ui-tour.sh --app EXE --control URL --out DIR [--check]" >&2; exit 2 ;;
  esac
done
[ -n "$app" ] && [ -n "$control" ] && [ -n "$out" ] || { echo "ui-tour: missing option" >&2; exit 2; }
[ -n "${DISPLAY:-}" ] || { echo "ui-tour: no X display" >&2; exit 2; }

email="${VZ_TOUR_EMAIL:-active@example.test}"
password="${VZ_TOUR_PASSWORD:-demo-active}"
mkdir -p "$out"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "ui-tour: FAILED: $*" >&2
  shot "failure" || true
  exit 1
}

# until_true SECONDS COMMAND...: true once the command succeeds, polling every 0.2 s.
until_true() {
  local limit=$(($1 * 5))
  shift
  for _ in $(seq "$limit"); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}

# wait_for WHAT SECONDS COMMAND...: waits for the command to succeed; fails the tour otherwise.
wait_for() {
  local what=$1 limit=$2
  shift 2
  until_true "$limit" "$@" || fail "$what: not reached within $limit s"
}

state() { curl -fsS "$control/state"; }
# The account's live (pending or ready) connections, as "id location status" lines.
live_connections() {
  state | jq -r '.connections[] | select(.status == "PENDING" or .status == "READY")
                 | "\(.id) \(.locationId) \(.status)"'
}
ready_connection() { live_connections | awk '$3 == "READY" {print; found=1} END {exit !found}'; }
no_live_connection() { [ -z "$(live_connections)" ]; }
session_count() { state | jq '.sessions | length'; }
new_session() { [ "$(session_count)" -gt "$sessions_before" ]; }

window=""
step=0
shot() {
  step=$((step + 1))
  local file
  file="$out/$(printf '%02d' "$step")-$1.png"
  if [ -n "$window" ] && xdotool getwindowname "$window" >/dev/null 2>&1; then
    import -silent -window "$window" "$file"
  else
    import -silent -window root "$file"
  fi
  last_shot="$file"
  echo "ui-tour: $1 -> $file"
}

# The pixels of a region (WxH+X+Y, window coordinates) of a screenshot, as a checksum.
region() { convert "$1" -crop "$2" +repage rgb:- | md5sum; }
phase_area="320x30+85+388"     # the phase text under the ring
counters_area="380x22+56+543"  # the traffic counters under the button
last_shot=""

# The phase texts to wait for, as a preview of the window draws them. The preview's notice
# moves its card down, so the live phase text is looked for in a band of the preview's card.
refs="$out/.phases"
mkdir -p "$refs"
preview_band="320x240+85+300"
reference_phase() {  # reference_phase NAME PREVIEW-ARGUMENTS...
  local name=$1
  shift
  rm -f "$refs/$name.png"
  timeout 30 "$app" --preview "$@" --snapshot "$refs/$name-window.png" >/dev/null 2>&1 || true
  [ -s "$refs/$name-window.png" ] || fail "the preview drew no window for the phase $name"
  convert "$refs/$name-window.png" -crop "$preview_band" +repage "$refs/$name.png"
}
# phase_shows NAME: the window's phase text is the one the preview draws for NAME.
phase_shows() {
  local difference
  import -silent -window "$window" "$refs/live.png" 2>/dev/null || return 1
  convert "$refs/live.png" -crop "$phase_area" +repage "$refs/live-phase.png" || return 1
  # The best placement's count of differing pixels ("N @ X,Y"); a few for anti-aliasing.
  difference="$(compare -metric AE -fuzz 4% -dissimilarity-threshold 1e9 -subimage-search \
    "$refs/$1.png" "$refs/live-phase.png" null: 2>&1 >/dev/null)" || [ $? = 1 ] || return 1
  [[ "$difference" =~ ^([0-9]+)\ @ ]] && [ "${BASH_REMATCH[1]}" -le 40 ]
}

click() {  # click X Y (window coordinates)
  xdotool mousemove --window "$window" "$1" "$2" click 1
  sleep 0.3
}

# The tray: trayer is an XEmbed tray host; the icon sits in its window at the screen's top right.
tray=0
if command -v trayer >/dev/null; then
  trayer --edge top --align right --widthtype pixel --width 32 --heighttype pixel --height 32 \
    --SetDockType true --expand false --transparent false >/dev/null 2>&1 &
  pids+=($!)
  until_true 10 xdotool search --onlyvisible --class trayer >/dev/null && tray=1
fi
# The application's visible windows other than the main window and the tray icon: an open menu.
menu_window() {
  local id
  for id in $(xdotool search --onlyvisible --class vudedarezor 2>/dev/null); do
    [ "$id" != "$window" ] || continue
    eval "$(xdotool getwindowgeometry --shell "$id" | grep -E '^(WIDTH|HEIGHT)=')"
    [ "$HEIGHT" -gt 40 ] && [ "$WIDTH" -gt 40 ] && { echo "$id"; return 0; }
  done
  return 1
}
tray_menu() {  # tray_menu BUTTON: opens the tray icon's menu with that mouse button
  local x y
  eval "$(xdotool search --onlyvisible --class trayer getwindowgeometry --shell | grep -E '^(X|Y|WIDTH|HEIGHT)=')"
  x=$((X + WIDTH / 2)) y=$((Y + HEIGHT / 2))
  xdotool mousemove "$x" "$y" click "$1"
  wait_for "the tray menu open after mouse button $1" 5 menu_window >/dev/null
  sleep 0.3  # drawn
}
no_menu() { ! menu_window >/dev/null; }
shot_menu() {  # a PNG of the open menu alone
  step=$((step + 1))
  local file
  file="$out/$(printf '%02d' "$step")-$1.png"
  import -silent -window "$(menu_window)" "$file"
  echo "ui-tour: $1 -> $file"
}

visible_window() { xdotool search --onlyvisible --name '^VudedareZOR$' 2>/dev/null | head -1; }

reference_phase disconnected
reference_phase connected --connected

if [ "$check" = 1 ] && [ "$tray" = 1 ]; then
  # As at login: the window stays hidden behind the tray icon until the user asks for it.
  "$app" --login-item &
  pids+=($!)
  # Up once it takes connections on its socket (a connection that sends nothing shows nothing;
  # without a runtime folder, a pause), and still hidden a moment later.
  if [ -n "${XDG_RUNTIME_DIR:-}" ]; then
    instance_listens() {
      python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).connect(sys.argv[1])' \
        "$XDG_RUNTIME_DIR/vudedarezor.instance" 2>/dev/null
    }
    wait_for "the first instance listening" 20 instance_listens
    sleep 1
  else
    sleep 2
  fi
  [ -z "$(visible_window)" ] || fail "a login-item launch showed the window"
  # A second launch shows the running instance's window and ends.
  timeout 15 "$app" || fail "the second launch did not end successfully"
  echo "ui-tour: the second launch showed the first instance's window"
else
  "$app" &
  pids+=($!)
fi
app_pid=${pids[-1]}
wait_for "the window shown" 20 visible_window >/dev/null
window="$(visible_window)"
sleep 1  # drawn
shot "sign-in"

sessions_before="$(session_count)"
# Sign in through the e-mail and password fields; Tab moves on, Return submits.
click 470 300
xdotool type --delay 20 "$email"
xdotool key Tab
sleep 0.2
xdotool type --delay 20 "$password"
xdotool key Return
wait_for "a new session at the service after signing in" 20 new_session
wait_for "the phase text Disconnected after signing in" 20 phase_shows disconnected
shot "signed-in"
signed_in_shot="$last_shot"

click 245 510  # Connect
wait_for "a ready connection at the service after Connect" 25 ready_connection >/dev/null
first="$(ready_connection | awk '{print $2}')"
tunnel_is() {  # tunnel_is STATE: the tunnel service's tunnel is in STATE (or no service given)
  [ -z "$tunnel_service" ] || "$tunnel_service" --status | grep -q "^tunnel: $1"
}
wait_for "the tunnel service's tunnel connected" 15 tunnel_is connected
wait_for "the phase text Connected" 15 phase_shows connected
shot "connected"
connected_shot="$last_shot"
# counters_moved: the window's counters differ from those of the "connected" picture. They change
# only when a health poll answers (every 2 s and the time the request takes), so this is waited
# for over several polls rather than checked after a fixed pause.
counters_moved() {
  import -silent -window "$window" "$refs/counters.png" 2>/dev/null || return 1
  [ "$(region "$connected_shot" "$counters_area")" != "$(region "$refs/counters.png" "$counters_area")" ]
}
if [ "$check" = 1 ]; then
  # The window shows it: another phase text than before, and counters that move.
  [ "$(region "$signed_in_shot" "$phase_area")" != "$(region "$connected_shot" "$phase_area")" ] \
    || fail "the window's phase did not change on connecting"
  wait_for "the window's counters moving while connected" 12 counters_moved
fi
if [ "$tray" = 1 ]; then
  tray_menu 3
  shot_menu "tray-menu-connected"
  xdotool key Escape
  wait_for "the tray menu closed" 5 no_menu
fi

click 694 326  # United States in the list
click 564 463  # Switch location
switched() { ready_connection | awk -v first="$first" '$2 != first {found=1} END {exit !found}'; }
wait_for "a ready connection at the new location" 25 switched
wait_for "the tunnel service's tunnel connected at the new location" 15 tunnel_is connected
wait_for "the phase text Connected after switching" 15 phase_shows connected
shot "switched"

click 245 510  # Disconnect
wait_for "no live connection at the service after Disconnect" 25 no_live_connection
wait_for "the tunnel service's tunnel disconnected" 15 tunnel_is disconnected
wait_for "the phase text Disconnected after Disconnect" 15 phase_shows disconnected
shot "disconnected"

# Quit through the tray menu (its last item); without a tray, as a session logout does.
# The left button opens the same menu as the right one.
if [ "$tray" = 1 ]; then
  tray_menu 1
  shot_menu "tray-menu-quit"
  xdotool key Up Return
else
  kill -TERM "$app_pid"
fi
wait_for "the application ended after Quit" 20 bash -c "! kill -0 $app_pid 2>/dev/null"
wait "$app_pid" || fail "the application ended with an error"
no_live_connection || fail "the service still holds a live connection after quit"
rm -rf "$refs"
echo "ui-tour: done; the service holds no live connection"
