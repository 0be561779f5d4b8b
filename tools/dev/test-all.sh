#!/usr/bin/env bash
# Runs every check of the project: formatting, every test under AddressSanitizer + UBSan (the one
# full build whose tests all run: warnings are errors), the release build (built, not run), the
# threaded components' tests again under ThreadSanitizer, and each fuzz target. Sized for a
# 2-core machine: the later builds and the fuzz targets run at the lowest priority beside the
# tests, which leave cores idle while they wait. The everyday `dev` preset is for working, not
# checked here a second time.
set -euo pipefail
cd "$(dirname "$0")/../.."

jobs=$(nproc)
# Most tests wait on sockets, timers and child processes rather than on a core.
test_jobs=$((jobs < 4 ? 4 : jobs))
# Each stage's outcome, one line each; background stages write here too.
outcomes=$(mktemp)
logs=$(mktemp -d)
trap 'rm -rf "$outcomes" "$logs"' EXIT

stage() {
  local name=$1 limit=$2
  shift 2
  local start=$SECONDS
  echo "=== $name"
  if timeout "$limit" bash -c '"$@"' stage "$@"; then
    echo "$name: ok ($((SECONDS - start)) s)" >>"$outcomes"
    echo "=== $name: ok ($((SECONDS - start)) s)"
  else
    echo "$name: FAILED ($((SECONDS - start)) s)" >>"$outcomes"
    echo "=== $name: FAILED ($((SECONDS - start)) s)"
  fi
}

# Builds in the background at the lowest priority while tests run in the foreground: the tests
# wait on timers and child processes for part of their time, and the builds take the cores they
# leave. Each background stage's output is shown when it is awaited.
background() {
  local log=$1
  shift
  ("$@" >"$logs/$log" 2>&1) &
}
shown() {
  wait "$1" || true
  cat "$logs/$2"
}

check_format() {
  git ls-files -z '*.h' '*.cpp' | xargs -0 -r clang-format --dry-run -Werror
}

# g++ 12 miscompiles a capturing lambda or a braced temporary awaiter in a co_await expression
# into a double free; a token-level check finds both, whatever the line breaks.
check_coroutine_lambdas() {
  python3 tools/dev/check_coroutine_lambdas.py --self-test &&
    git ls-files -z '*.cpp' '*.h' | xargs -0 -r python3 tools/dev/check_coroutine_lambdas.py
}

build() { cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j "$jobs"; }

# The tests of the components that run threads of their own (the async runtime's workers and
# continuations, the transports, the keychain, the platform layer's child processes, the sign-in
# listener, the tunnel service and its client, the simulators). Tests of single-threaded logic
# would only run again unchanged, so the ThreadSanitizer build leaves them out; a new test of
# threaded code belongs in this list.
tsan_dirs="tests/core tests/platform tests/auth tests/system tests/tools"
tsan_targets="sleep_test continuation_test run_on_worker_test endpoint_resolver_test
  direct_transport_test control_transport_test keychain_test keychain_writer platform_test
  authentication_test authentication_browser_test authentication_service_test
  browser_sign_in_service_test linux_vpn_service_test service_sim_test tunnel_service_test
  wireguard_uapi_test route_netlink_test kill_switch_test"
build_tsan() {
  # shellcheck disable=SC2086
  cmake --preset tsan >/dev/null && cmake --build --preset tsan -j "$jobs" --target $tsan_targets
}
test_tsan() {
  local dir status=0
  export TSAN_OPTIONS="suppressions=$PWD/tests/support/tsan.supp second_deadlock_stack=1"
  for dir in $tsan_dirs; do
    # The executables left out above show up as "<name>_NOT_BUILT"; they are not run.
    ctest --test-dir "build/tsan/$dir" --output-on-failure -j "$test_jobs" --timeout 300 \
      -E '_NOT_BUILT$' --no-tests=error || status=1
  done
  return $status
}

# Each fuzz target for 10 s, as many at once as there are cores; each prints its last lines.
fuzz_one() {
  local target=$1 name seeds output status=0
  name=$(basename "$target" _fuzzer)
  # New inputs go to the build tree; the checked-in seeds (if any) are read only.
  mkdir -p "build/fuzz/corpus/$name"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  output=$("$target" -max_total_time=10 "build/fuzz/corpus/$name" "${seeds[@]}" 2>&1) || status=1
  printf -- '--- %s\n%s\n' "$name" "$(tail -n 3 <<<"$output")"
  return $status
}
run_fuzzers() {
  local dir=build/fuzz/fuzz
  [ -d "$dir" ] || return 0
  find "$dir" -maxdepth 1 -name '*_fuzzer' -type f -executable -print0 |
    xargs -0 -r -n 1 -P "$jobs" bash -c 'fuzz_one "$1"' fuzz
}

export jobs test_jobs tsan_dirs tsan_targets outcomes
export -f stage check_format check_coroutine_lambdas build build_tsan test_tsan fuzz_one run_fuzzers

stage "install packages" 900 bash tools/dev/install-deps.sh
stage "format" 120 check_format
stage "coroutine lambdas" 60 check_coroutine_lambdas
stage "build asan" 2700 build asan
# The other builds (fuzz targets, the release build that is installed and benchmarked, and the
# ThreadSanitizer build) while the AddressSanitizer tests run; then the fuzz targets, each for its
# 10 s of wall-clock time, while the ThreadSanitizer tests run.
background later-builds nice -n 19 bash -c 'stage "build fuzz" 900 build fuzz &&
  stage "build release" 1500 build release && stage "build tsan" 1500 build_tsan' &&
  later_builds=$!
stage "test asan" 1500 ctest --preset asan -j "$test_jobs"
shown "$later_builds" later-builds
background fuzzers nice -n 19 bash -c 'stage "run fuzzers" 600 run_fuzzers' && fuzzers=$!
stage "test tsan" 900 test_tsan
shown "$fuzzers" fuzzers

# The end of the log is what a reader sees first: every stage's outcome and the tests that failed.
echo "=== summary"
sed 's/^/  /' "$outcomes"
for log in build/*/Testing/Temporary/LastTestsFailed.log build/*/tests/*/Testing/Temporary/LastTestsFailed.log; do
  if [ -s "$log" ]; then
    echo "  failed tests in $log:"
    sed 's/^/    /' "$log"
  fi
done
if grep -q ': FAILED (' "$outcomes"; then
  echo "Some stages FAILED."
  exit 1
fi
echo "All stages passed."
