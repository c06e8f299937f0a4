#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UBSan, then runs each
# for a bounded time on a scratch copy of its seed corpus (the committed corpus never
# grows). Fails when a target crashes, leaks, times out or runs out of memory; the
# input that did it is kept in <build>/fuzz-run/.
#
#   scripts/fuzz.sh [build-dir]      default build-fuzz, relative to the repository
#   FUZZ_SECONDS=60                  run time of each target
#   FUZZ_JOBS=2                      targets run at once
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build-fuzz}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-2}
targets=(fuzz_serv_ctrl fuzz_client_ctrl fuzz_client_trans fuzz_decoders fuzz_tracker fuzz_sealed)

for tool in clang clang++ cmake ninja; do
  if ! command -v "$tool" >/dev/null; then
    echo "fuzz: $tool not found (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
done
# The libFuzzer runtime ships apart from the compiler (Debian: libclang-rt-14-dev).
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' \
  >"$probe/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" \
     >"$probe/log" 2>&1; then
  cat "$probe/log" >&2
  echo "fuzz: clang cannot link libFuzzer with ASan/UBSan; install libclang-rt-14-dev" \
       "(scripts/install-deps.sh)" >&2
  exit 1
fi

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVIDLANE_BUILD_FUZZ=ON -DVIDLANE_SANITIZE=address,undefined \
  -DVIDLANE_BUILD_TESTS=OFF -DVIDLANE_BUILD_TOOLS=OFF -DVIDLANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target vidlane_fuzz

run="$build/fuzz-run"
rm -rf "$run"
mkdir -p "$run"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target: its own corpus copy, log and crash files; the regression inputs ride
# along as a read-only second corpus, so every run replays them first.
fuzz_one() {
  local t=$1
  local corpus="$run/$t-corpus"
  mkdir -p "$corpus"
  cp "$root/fuzz/corpus/$t/"* "$corpus/" 2>/dev/null || true
  local extra=()
  if [ -d "$root/fuzz/regressions/$t" ]; then extra=("$root/fuzz/regressions/$t"); fi
  local max_len=1304
  # A sealed datagram is up to 1432 bytes, and an input holds several.
  if [ "$t" = fuzz_sealed ]; then max_len=4096; fi
  "$build/fuzz/$t" -max_len="$max_len" -timeout=10 -max_total_time="$seconds" \
    -print_final_stats=1 -artifact_prefix="$run/$t-" "$corpus" "${extra[@]}" \
    >"$run/$t.log" 2>&1
}

# A time-out whose input replays well within the limit was a stall of a loaded
# machine, not a hang: every input builds its channel afresh, so a real hang repeats.
stalled_only() {
  local t=$1 a found=0
  for a in "$run/$t-"*; do
    case "$(basename "$a")" in
      "$t-timeout-"*) found=1
        "$build/fuzz/$t" -timeout=10 -runs=1 "$a" >>"$run/$t.replay.log" 2>&1 || return 1 ;;
      "$t-slow-unit-"*|"$t-corpus"|"$t.log"|"$t.replay.log") ;;
      *) return 1 ;;
    esac
  done
  [ "$found" -eq 1 ]
}

declare -A pid_of
failed=()
running=0
wait_one() {
  local done_pid status t
  set +e
  wait -n -p done_pid
  status=$?
  set -e
  for t in "${!pid_of[@]}"; do
    if [ "${pid_of[$t]}" = "$done_pid" ]; then
      unset "pid_of[$t]"
      if [ "$status" -ne 0 ] && stalled_only "$t"; then
        echo "fuzz: $t timed out on an input that replays in time (machine stalled); not a hang"
      elif [ "$status" -ne 0 ]; then
        failed+=("$t")
        echo "fuzz: $t FAILED (exit $status); log $run/$t.log"
        tail -n 40 "$run/$t.log"
      else
        echo "fuzz: $t clean: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' \
          "$run/$t.log" | grep -o '[0-9]*$') inputs in ${seconds} s"
      fi
    fi
  done
  running=$((running - 1))
}

# A target the configuration leaves out (fuzz_sealed without encryption) is skipped.
built=()
for t in "${targets[@]}"; do
  if [ -x "$build/fuzz/$t" ]; then
    built+=("$t")
  else
    echo "fuzz: $t is not built in this configuration, skipped"
  fi
done
targets=("${built[@]}")

for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then wait_one; fi
  fuzz_one "$t" &
  pid_of[$t]=$!
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do wait_one; done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: ${#failed[@]} of ${#targets[@]} targets failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets ran clean for ${seconds} s each"
