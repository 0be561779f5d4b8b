#!/usr/bin/env bash
# Runs every check of the project: formatting, every test under AddressSanitizer + UBSan (the one
# full build: warnings are errors, and every test runs there), the threaded components' tests
# again under ThreadSanitizer, and each fuzz target. Sized for a 2-core machine; the everyday
# `dev` preset is for working, not checked here a second time.
set -euo pipefail
cd "$(dirname "$0")/../.."

jobs=$(nproc)
# Most tests wait on sockets, timers and child processes rather than on a core.
test_jobs=$((jobs < 4 ? 4 : jobs))
failed=0
summary=()

stage() {
  local name=$1 limit=$2
  shift 2
  local start=$SECONDS
  echo "=== $name"
  if timeout "$limit" bash -c '"$@"' stage "$@"; then
    summary+=("$name: ok ($((SECONDS - start)) s)")
    echo "=== $name: ok ($((SECONDS - start)) s)"
  else
    summary+=("$name: FAILED ($((SECONDS - start)) s)")
    echo "=== $name: FAILED ($((SECONDS - start)) s)"
    failed=1
  fi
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

# The components that run threads of their own (the async runtime, transports, keychain,
# platform layer, sign-in listener, tunnel service and its client, the simulators). The model's
# tests drive it on one executor, and the end-to-end tests assemble the same components.
tsan_dirs="tests/core tests/platform tests/auth tests/system tests/tools"
build_tsan() {
  local dir targets=()
  for dir in $tsan_dirs; do targets+=("$dir/all"); done
  cmake --preset tsan >/dev/null && cmake --build --preset tsan -j "$jobs" --target "${targets[@]}"
}
test_tsan() {
  local dir status=0
  export TSAN_OPTIONS="suppressions=$PWD/tests/support/tsan.supp second_deadlock_stack=1"
  for dir in $tsan_dirs; do
    ctest --test-dir "build/tsan/$dir" --output-on-failure -j "$test_jobs" --timeout 300 \
      --no-tests=error || status=1
  done
  return $status
}

run_fuzzers() {
  local dir=build/fuzz/fuzz
  [ -d "$dir" ] || return 0
  set -o pipefail
  local target name seeds
  for target in "$dir"/*_fuzzer; do
    [ -x "$target" ] || continue
    name=$(basename "$target" _fuzzer)
    echo "--- $name"
    # New inputs go to the build tree; the checked-in seeds (if any) are read only.
    mkdir -p "build/fuzz/corpus/$name"
    seeds=()
    [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
    "$target" -max_total_time=10 "build/fuzz/corpus/$name" "${seeds[@]}" 2>&1 | tail -n 3 || return 1
  done
}

export jobs test_jobs tsan_dirs
export -f check_format check_coroutine_lambdas build build_tsan test_tsan run_fuzzers

stage "install packages" 900 bash tools/dev/install-deps.sh
stage "format" 120 check_format
stage "coroutine lambdas" 60 check_coroutine_lambdas
stage "build asan" 2700 build asan
stage "test asan" 1500 ctest --preset asan -j "$test_jobs"
stage "build tsan" 1500 build_tsan
stage "test tsan" 900 test_tsan
stage "build fuzz" 900 build fuzz
stage "run fuzzers" 600 run_fuzzers

# The end of the log is what a reader sees first: every stage's outcome and the tests that failed.
echo "=== summary"
printf '  %s\n' "${summary[@]}"
for log in build/*/Testing/Temporary/LastTestsFailed.log build/*/tests/*/Testing/Temporary/LastTestsFailed.log; do
  if [ -s "$log" ]; then
    echo "  failed tests in $log:"
    sed 's/^/    /' "$log"
  fi
done
if [ $failed -ne 0 ]; then
  echo "Some stages FAILED."
  exit 1
fi
echo "All stages passed."
