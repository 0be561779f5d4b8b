#!/usr/bin/env bash
# Installs what is missing, builds what it runs (development preset), runs the simulated vendor
# service (API, identity server and website) on fixed loopback ports and beside it the tunnel
# service with the simulated data plane, then the application wired to both through the
# development overrides, ready to sign in with a demo account.
# With a display the application opens there and the demo runs until Ctrl-C. Without one it
# runs the application on a virtual display (xvfb-run) with a private Secret Service and drives
# it through a short tour (tools/dev/ui-tour.sh): sign in, connect, switch location, disconnect,
# quit, writing a PNG after each step (VZ_DEMO_SCREENSHOTS, default build/dev/artifacts/tour).
# Ports: VZ_SIM_PORT (HTTPS, default 47443) and VZ_SIM_CONTROL_PORT (control API, default
# 47444). State (the throwaway CA, keys and records, kept across restarts, service-sim.json, the
# tunnel service's socket and saved configurations) goes under ${XDG_RUNTIME_DIR:-/tmp}; delete
# that folder for a fresh start.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
port="${VZ_SIM_PORT:-47443}"
control="${VZ_SIM_CONTROL_PORT:-47444}"
state="${XDG_RUNTIME_DIR:-/tmp}/vudedarezor-demo-$(id -u)"

cd "$root"
bash tools/dev/install-deps.sh
cmake --preset dev >/dev/null
# Only what the demo runs; CMAKE_BUILD_PARALLEL_LEVEL, when set, chooses the number of jobs.
cmake --build --preset dev -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" \
  --target vudedarezor service-sim vudedarezor-tunnel-service
api_host="$(sed -n 's/^VZ_API_HOST:STRING=//p' build/dev/CMakeCache.txt)"
mkdir -p "$state"
chmod 700 "$state"

cat <<TEXT

Demo accounts (e-mail / password):
  active@example.test      / demo-active      verified, active plan, may connect (2 at once)
  unverified@example.test  / demo-unverified  e-mail not verified, access denied
  noplan@example.test      / demo-noplan      no plan, access denied
  setup@example.test       / demo-setup       sign-in answers "Account is not fully set up"
  totp@example.test        / demo-totp        needs the one-time code 123456, trial plan
The browser sign-in page can also create new accounts (they start without a plan).

Try it:
  curl --cacert $state/ca.pem \\
       --connect-to $api_host:443:127.0.0.1:$port \\
       https://$api_host/api/v1/identity
  curl http://127.0.0.1:$control/requests

TEXT

rm -f "$state/ca.pem"  # the simulator makes a new CA; wait for that one below
"$root/build/dev/tools/service-sim/service-sim" --port "$port" --control-port "$control" \
  --state-dir "$state" --log-requests &
sim=$!
trap 'kill $sim $tunnel 2>/dev/null; wait' EXIT INT TERM
tunnel=""
for _ in $(seq 100); do
  [ -s "$state/ca.pem" ] && break
  sleep 0.1
done

# The tunnel service relays the client's requests to the simulator, trusting its CA.
export VUDEDAREZOR_TUNNEL_SOCKET="$state/tunnel/tunnel.sock"
"$root/build/dev/tools/tunnel-service/vudedarezor-tunnel-service" --data-plane simulated \
  --socket "$VUDEDAREZOR_TUNNEL_SOCKET" --state-dir "$state/tunnel-state" \
  --control-port "$port" --control-ca "$state/ca.pem" &
tunnel=$!
cat <<TEXT
Tunnel service (simulated data plane):
  export VUDEDAREZOR_TUNNEL_SOCKET=$VUDEDAREZOR_TUNNEL_SOCKET
  $root/build/dev/tools/tunnel-service/vudedarezor-tunnel-service --status
  $root/build/dev/tools/tunnel-service/vudedarezor-tunnel-service --fault drop --fault-delay 5000

TEXT
for _ in $(seq 100); do
  [ -S "$VUDEDAREZOR_TUNNEL_SOCKET" ] && break
  sleep 0.1
done

# The application reaches the simulator through the development overrides; the build tree's
# Info.json leaves provider activation off, as the tunnel service is started by hand here.
export VUDEDAREZOR_CA_FILE="$state/ca.pem"
VUDEDAREZOR_CONNECT_TO="$(jq -r .connectTo "$state/service-sim.json")"
export VUDEDAREZOR_CONNECT_TO
app="$root/build/dev/app/ui/vudedarezor"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "Starting the application; sign in with a demo account above. Ctrl-C ends the demo."
  "$app" &
  wait $!
  exit 0
fi

out="${VZ_DEMO_SCREENSHOTS:-$root/build/dev/artifacts/tour}"
rm -rf "$out"
echo "No display: touring the application on a virtual display; screenshots go to $out"
# Each tour signs in from a fresh private keyring, so it registers a new device; starting from
# the loaded accounts keeps repeated tours within the account's device limit.
curl -fsS -X POST "http://127.0.0.1:$control/reset" >/dev/null
bash "$root/tests/support/with_secret_service.sh" \
  xvfb-run -a -s "-screen 0 1280x800x24" \
  bash "$root/tools/dev/ui-tour.sh" --app "$app" --control "http://127.0.0.1:$control" \
  --out "$out" --tunnel-service "$root/build/dev/tools/tunnel-service/vudedarezor-tunnel-service"
echo "Screenshots of the tour:"
ls -1 "$out"/*.png
