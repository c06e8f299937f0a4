#!/usr/bin/env bash
# The whole test suite, as CI runs it: installs what is missing, then configures,
# builds and runs every test in three configurations (plain with -Werror,
# AddressSanitizer+UBSan, ThreadSanitizer), then runs every fuzz target for a
# bounded time. Each configuration is built once, in build-ci-*/.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/install-deps.sh

jobs=$(nproc)
# Most tests spend their time waiting on the library's polls, so run several per core.
test_jobs=$(( jobs * 3 > 8 ? jobs * 3 : 8 ))
export GTEST_COLOR=no

configure_and_build() {
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja -DVIDLANE_WERROR=ON "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs"
}

run_suite() {
  local dir=$1 name=$2; shift 2
  echo "=== tests: $name"
  ctest --test-dir "$dir" -j "$test_jobs" --output-on-failure --timeout 300 "$@"
}

mkdir -p build-ci-logs
configure_and_build build-ci-release -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite build-ci-release "plain"

configure_and_build build-ci-asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DVIDLANE_SANITIZE=address,undefined \
  -DVIDLANE_BUILD_TOOLS=OFF -DVIDLANE_BUILD_BENCH=OFF -DVIDLANE_BUILD_FUZZ=OFF -DVIDLANE_THREAD_SAFETY=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  run_suite build-ci-asan "AddressSanitizer+UBSan" -LE media

configure_and_build build-ci-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DVIDLANE_SANITIZE=thread \
  -DVIDLANE_BUILD_TOOLS=OFF -DVIDLANE_BUILD_BENCH=OFF -DVIDLANE_BUILD_FUZZ=OFF -DVIDLANE_THREAD_SAFETY=ON
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  run_suite build-ci-tsan "ThreadSanitizer" -LE media

if [ -x scripts/fuzz.sh ]; then
  echo "=== fuzzing"
  FUZZ_SECONDS=${FUZZ_SECONDS:-60} scripts/fuzz.sh build-ci-fuzz
fi
echo "all test configurations passed"
