#!/usr/bin/env bash
# Measures what the application costs while idle: CPU time, wake-ups and (with --syscalls) system
# calls per second, for the preview's disconnected and connected phases with the window shown and
# closed (hidden behind the tray icon). The tray host is trayer (XEmbed). Each case starts the
# application afresh, lets it settle and then measures over SECONDS (default 20).
# CPU is read from /proc (utime + stime of the process, and the scheduler's nanosecond count of
# its threads); wake-ups are the threads' context switches.
#
#   tests/support/with_secret_service.sh xvfb-run -a -s "-screen 0 1280x800x24" \
#     tools/dev/tray-cpu.sh --app build/dev/app/ui/vudedarezor [--seconds N] [--syscalls] \
#     [--phases "disconnected connected"]
set -euo pipefail
export QT_QUICK_BACKEND="${QT_QUICK_BACKEND:-software}"

app="" seconds=20 syscalls=0 phases="disconnected connected"
while [ $# -gt 0 ]; do
  case "$1" in
    --app) app="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    --syscalls) syscalls=1; shift ;;
    --phases) phases="$2"; shift 2 ;;
    *) echo "usage: tray-cpu.sh --app EXE [--seconds N] [--syscalls] [--phases LIST]" >&2; exit 2 ;;
  esac
done
[ -x "$app" ] || { echo "tray-cpu: no application at '$app'" >&2; exit 2; }
[ -n "${DISPLAY:-}" ] || { echo "tray-cpu: no X display" >&2; exit 2; }

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

trayer --edge top --align right --widthtype pixel --width 32 --heighttype pixel --height 32 \
  --SetDockType true --expand false --transparent false >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do xdotool search --onlyvisible --class trayer >/dev/null 2>&1 && break; sleep 0.2; done

visible_window() { xdotool search --onlyvisible --name '^VudedareZOR$' 2>/dev/null | head -1; }
# Closes a window as its title bar's close button does (there is no window manager here).
close_window() {
  python3 - "$1" <<'PY'
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = [ctypes.c_void_p]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 16)]
d = x.XOpenDisplay(None)
w = int(sys.argv[1])
m = ClientMessage(type=33, display=d, window=w, format=32,
                  message_type=x.XInternAtom(d, b"WM_PROTOCOLS", 0))
m.data[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
x.XSendEvent(d, w, 0, 0, ctypes.byref(m))
x.XFlush(d)
PY
}

# sample PID: "ticks nanoseconds switches" so far (ticks of utime + stime; the threads' sums).
sample() {
  local ticks ns=0 sw=0 t
  ticks=$(awk '{print $14 + $15}' "/proc/$1/stat")
  for t in /proc/"$1"/task/*; do
    ns=$((ns + $(cut -d' ' -f1 "$t/schedstat")))
    sw=$((sw + $(awk '/ctxt_switches/ {s += $2} END {print s}' "$t/status")))
  done
  echo "$ticks $ns $sw"
}

hz=$(getconf CLK_TCK)
printf '%-13s %-7s %9s %9s %11s\n' phase window "ms/s" "ms/s(ns)" "wakeups/s"
for phase in $phases; do
  for window in shown hidden; do
    flags=(--preview)
    [ "$phase" = connected ] && flags+=(--connected)
    "$app" "${flags[@]}" >/dev/null 2>&1 &
    pid=$!
    pids+=("$pid")
    for _ in $(seq 100); do [ -n "$(visible_window)" ] && break; sleep 0.2; done
    id="$(visible_window)"
    [ -n "$id" ] || { echo "tray-cpu: the window did not show" >&2; exit 1; }
    if [ "$window" = hidden ]; then
      close_window "$id"
      sleep 0.5
      [ -z "$(visible_window)" ] || { echo "tray-cpu: the window did not close" >&2; exit 1; }
    fi
    sleep 3  # settled: first frames drawn
    read -r t0 n0 s0 < <(sample "$pid")
    if [ "$syscalls" = 1 ]; then
      strace -c -f -qq -p "$pid" -o "/tmp/tray-cpu-$phase-$window.strace" &
      tracer=$!
    fi
    sleep "$seconds"
    read -r t1 n1 s1 < <(sample "$pid")
    awk -v p="$phase" -v w="$window" -v t=$((t1 - t0)) -v n=$((n1 - n0)) -v s=$((s1 - s0)) \
      -v hz="$hz" -v sec="$seconds" \
      'BEGIN {printf "%-13s %-7s %9.2f %9.2f %11.1f\n", p, w, t * 1000 / hz / sec, n / 1e6 / sec, s / sec}'
    if [ "$syscalls" = 1 ]; then
      kill -INT "$tracer"
      wait "$tracer" 2>/dev/null || true
      # Calls per second by kind, from strace's table (the traced run is slower; counts hold).
      awk -v sec="$seconds" '$NF != "total" && $4 ~ /^[0-9]+$/ {
          printf "    %-18s %7.1f/s\n", $NF, $4 / sec }' "/tmp/tray-cpu-$phase-$window.strace"
    fi
    kill "$pid"
    wait "$pid" 2>/dev/null || true
  done
done
