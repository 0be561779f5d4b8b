#!/usr/bin/env bash
# Runs every check of the project: formatting, the dev build with all tests, every test under
# AddressSanitizer + UBSan and again under ThreadSanitizer, and each fuzz target.
set -euo pipefail
cd "$(dirname "$0")/../.."

jobs=$(nproc)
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
    "$target" -max_total_time=20 "build/fuzz/corpus/$name" "${seeds[@]}" 2>&1 | tail -n 3 || return 1
  done
}

export jobs
export -f check_format check_coroutine_lambdas build run_fuzzers

stage "install packages" 900 bash tools/dev/install-deps.sh
stage "format" 120 check_format
stage "coroutine lambdas" 60 check_coroutine_lambdas
stage "build dev" 1200 build dev
stage "test dev" 900 ctest --preset dev -j "$jobs"
stage "build asan" 1200 build asan
stage "test asan" 900 ctest --preset asan -j "$jobs"
stage "build tsan" 900 build tsan
stage "test tsan" 600 ctest --preset tsan -j "$jobs" --timeout 300 --no-tests=error
stage "build fuzz" 900 build fuzz
stage "run fuzzers" 900 run_fuzzers

# The end of the log is what a reader sees first: every stage's outcome and the tests that failed.
echo "=== summary"
printf '  %s\n' "${summary[@]}"
for log in build/*/Testing/Temporary/LastTestsFailed.log; do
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
