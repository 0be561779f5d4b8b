#!/usr/bin/env bash
# The whole client end to end: the real executable on a virtual X display with a tray host,
# against the simulated vendor service and the tunnel service (simulated data plane), driven
# through its window by tools/dev/ui-tour.sh --check. Screenshots go to OUT.
#   window_tour_e2e_test.sh APP SERVICE_SIM TUNNEL_SERVICE OUT
set -euo pipefail

app=$1 sim_exe=$2 tunnel_exe=$3 out=$4
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
for tool in xvfb-run xdotool import jq curl trayer; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed (tools/dev/install-deps.sh)"; exit 0; }
done

tmp="$(mktemp -d "${TMPDIR:-/tmp}/vz-e2e.XXXXXX")"
sim="" tunnel="" tour=""
cleanup() {
  # The tour runs in a process group of its own: the application, the display, the tray host,
  # the bus and the keyring go with it.
  [ -z "$tour" ] || kill -TERM -- "-$tour" 2>/dev/null || true
  [ -z "$tunnel" ] || kill "$tunnel" 2>/dev/null || true
  [ -z "$sim" ] || kill "$sim" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -m 700 "$tmp/sim"
"$sim_exe" --port 0 --control-port 0 --state-dir "$tmp/sim" >"$tmp/sim.log" 2>&1 &
sim=$!
for _ in $(seq 100); do [ -s "$tmp/sim/service-sim.json" ] && break; sleep 0.1; done
[ -s "$tmp/sim/service-sim.json" ] || { cat "$tmp/sim.log"; echo "the simulated service did not start"; exit 1; }
info="$tmp/sim/service-sim.json"
control="http://127.0.0.1:$(jq -r .controlPort "$info")"

export VUDEDAREZOR_TUNNEL_SOCKET="$tmp/tunnel/tunnel.sock"
"$tunnel_exe" --data-plane simulated --socket "$VUDEDAREZOR_TUNNEL_SOCKET" \
  --state-dir "$tmp/tunnel-state" --control-port "$(jq -r .port "$info")" \
  --control-ca "$(jq -r .caFile "$info")" >"$tmp/tunnel.log" 2>&1 &
tunnel=$!
for _ in $(seq 100); do [ -S "$VUDEDAREZOR_TUNNEL_SOCKET" ] && break; sleep 0.1; done
[ -S "$VUDEDAREZOR_TUNNEL_SOCKET" ] || { cat "$tmp/tunnel.log"; echo "the tunnel service did not start"; exit 1; }

export VUDEDAREZOR_CA_FILE VUDEDAREZOR_CONNECT_TO
VUDEDAREZOR_CA_FILE="$(jq -r .caFile "$info")"
VUDEDAREZOR_CONNECT_TO="$(jq -r .connectTo "$info")"
# Qt's caches are torn down only partly at exit; our own code is leak-checked in-process.
export ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0"
rm -rf "$out"
setsid sh "$root/tests/support/with_secret_service.sh" \
  xvfb-run -a -s "-screen 0 1280x800x24" \
  bash "$root/tools/dev/ui-tour.sh" --check --app "$app" --control "$control" --out "$out" \
    --tunnel-service "$tunnel_exe" &
tour=$!
for _ in $(seq 500); do kill -0 "$tour" 2>/dev/null || break; sleep 0.2; done
if kill -0 "$tour" 2>/dev/null; then
  echo "the tour did not end within 100 s"
  exit 1
fi
status=0
wait "$tour" || status=$?
tour=""
if [ "$status" != 0 ]; then
  echo "--- tunnel service"; tail -20 "$tmp/tunnel.log"
  exit "$status"
fi
live="$(curl -fsS "$control/state" | jq '[.connections[] | select(.status == "PENDING" or .status == "READY")] | length')"
[ "$live" = 0 ] || { echo "the service still holds $live live connection(s)"; exit 1; }
echo "passed: the service holds no live connection"
