#!/usr/bin/env bash
# Builds a Release build in build-bench/, runs every benchmark program of bench/
# (each vidlane_bench_* executable) and saves each report as results/<name>.txt;
# then writes results/summary.md and the PNG plots of the side-by-side comparison.
#
# Environment: RESULTS_DIR (default results/), BENCH_SECONDS (seconds a comparison
# cell streams, default 5), BENCH_ONLY (run only the benchmarks whose name
# contains this word), BENCH_QUICK=1 (the comparison runs only its 20 Mbit/s,
# 1 % loss cells: a smoke run), BENCH_STATS_COST=0 (skip the second build with
# the per-channel counters compiled out, whose video_throughput report shows
# what counting costs).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${RESULTS_DIR:-$root/results}
seconds=${BENCH_SECONDS:-5}
only=${BENCH_ONLY:-}

scripts/install-deps.sh

mkdir -p build-bench
cmake -S "$root" -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVIDLANE_BUILD_BENCH=ON -DVIDLANE_BUILD_TESTS=OFF -DVIDLANE_BUILD_TOOLS=OFF \
  -DVIDLANE_BUILD_EXAMPLES=OFF >build-bench/configure.log 2>&1 ||
  { cat build-bench/configure.log; exit 1; }
cmake --build build-bench -j "$(nproc)"

mkdir -p "$out"
rm -f "$out"/*.txt "$out"/*.dat "$out"/*.csv "$out"/*.png "$out"/summary.md

declare -A status elapsed
names=()
# run_bench NAME EXE ARGS...: runs one program, its report into $out/NAME.txt.
run_bench() {
  local name=$1 exe=$2 start rc=0
  shift 2
  echo "=== $name"
  start=$(date +%s)
  timeout 900 "$exe" "$@" >"$out/$name.txt" 2>&1 || rc=$?
  elapsed[$name]=$(( $(date +%s) - start ))
  status[$name]=$rc
  names+=("$name")
  cat "$out/$name.txt"
  echo "=== $name: exit $rc, ${elapsed[$name]} s"
}

for exe in build-bench/bench/vidlane_bench_*; do
  [ -f "$exe" ] && [ -x "$exe" ] || continue
  name=${exe##*/vidlane_bench_}
  [ -z "$only" ] || [[ $name == *"$only"* ]] || continue
  args=()
  if [ "$name" = compare_live ]; then
    args=(--seconds "$seconds" --out "$out")
    [ -z "${BENCH_QUICK:-}" ] || args+=(--quick)
  fi
  run_bench "$name" "$exe" "${args[@]}"
done

# The same video benchmark with the counters compiled out, run right after the
# one with them, so that the two reports side by side show what counting costs.
if [ "${BENCH_STATS_COST:-1}" != 0 ] && [ -x build-bench/bench/vidlane_bench_video_throughput ] &&
   { [ -z "$only" ] || [[ video_throughput == *"$only"* ]]; }; then
  mkdir -p build-bench-nostats
  if cmake -S "$root" -B build-bench-nostats -G Ninja -DCMAKE_BUILD_TYPE=Release \
       -DVIDLANE_NO_STATS=ON -DVIDLANE_BUILD_BENCH=ON -DVIDLANE_BUILD_TESTS=OFF \
       -DVIDLANE_BUILD_TOOLS=OFF -DVIDLANE_BUILD_EXAMPLES=OFF >build-bench-nostats/configure.log 2>&1 &&
     cmake --build build-bench-nostats -j "$(nproc)" --target vidlane_bench_video_throughput; then
    run_bench video_throughput_nostats build-bench-nostats/bench/vidlane_bench_video_throughput
  else
    echo "build with the counters compiled out failed; see build-bench-nostats/configure.log"
  fi
fi

csv="$out/compare_live.csv"
{
  echo "# Benchmark results"
  echo
  echo "Run of \`scripts/bench.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'):" \
    "$(nproc) cores ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')), Linux $(uname -r)," \
    "commit $(git rev-parse --short HEAD 2>/dev/null || echo unknown). Release build."
  echo
  if [ -s "$csv" ]; then
    echo "## Side by side: live video over UDP on loopback"
    echo
    echo "Every contender streams the same 30 fps frames (rate / 240 bytes each, every byte checked" \
      "at the receiver) for ${seconds} s a cell, one process a cell, through the same relay process" \
      "that drops server-to-client datagrams with one seeded RNG. Latency: from the sender handing" \
      "the frame to the API to the receiver holding it whole (same process, same clock)." \
      "Lost = offered - delivered whole; incomplete = partly arrived; refused = refused by the" \
      "sending API. CPU: user+system seconds of the whole process (sender and receiver; not the" \
      "relay) per delivered gigabyte, x udp = its ratio to raw UDP in the same cell, and as a" \
      "share of one core while streaming. Peak: VmHWM of the cell's process."
    echo
    echo "| contender | Mbit/s | loss % | offered | delivered | lost | incomplete | refused | corrupt | p50 ms | p99 ms | CPU s/GB | x udp | CPU % | peak MB |"
    echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
    awk -F, 'NR == 1 { next }
      { rows[NR] = $0; if ($1 == "udp") udp[$2 "/" $3] = $14 }
      END {
        for (i = 2; i <= NR; i++) {
          split(rows[i], f, ",")
          cpu = f[14]; ratio = "-"
          if (cpu == "nan" || cpu == "-nan") cpu = "n/a"
          else if ((f[2] "/" f[3]) in udp && udp[f[2] "/" f[3]] + 0 > 0)
            ratio = sprintf("%.2f", cpu / udp[f[2] "/" f[3]])
          p50 = (f[12] ~ /nan/) ? "n/a" : f[12]; p99 = (f[13] ~ /nan/) ? "n/a" : f[13]
          printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
            f[1], f[2], f[3], f[5], f[6], f[7], f[8], f[9], f[10], p50, p99, cpu, ratio, f[16], f[15]
        }
      }' "$csv"
    echo
    echo "Settings of each contender, as run:"
    echo
    awk -F, 'NR > 1 && !seen[$1]++ && match($0, /"[^"]*"/) {
      printf "- %s: %s\n", $1, substr($0, RSTART + 1, RLENGTH - 2) }' "$csv"
    echo
    echo "What each contender's own counters said (our library: client channel and transport;" \
      "SRT: its statistics):"
    echo
    awk -F, 'NR > 1 && match($0, /"[^"]*"$/) && RLENGTH > 2 {
      printf "- %s %s Mbit/s %s %%: %s\n", $1, $2, $3, substr($0, RSTART + 1, RLENGTH - 2) }' "$csv"
    echo
    echo "![latency CDF](latency_cdf.png) ![delivered fraction](delivered_vs_loss.png)"
    echo
  fi
  echo "## Reports"
  for name in "${names[@]}"; do
    echo
    echo "### $name (exit ${status[$name]}, ${elapsed[$name]} s)"
    echo
    echo '```'
    cat "$out/$name.txt"
    echo '```'
  done
} >"$out/summary.md"

if [ -s "$csv" ]; then
  gnuplot -e "dir='$out'" bench/plot.gp
fi
echo "results in $out: summary.md, $(cd "$out" && ls ./*.png 2>/dev/null | tr '\n' ' ')"

failed=0
for name in "${names[@]}"; do
  [ "${status[$name]}" -eq 0 ] || { echo "benchmark $name failed (exit ${status[$name]})"; failed=1; }
done
exit $failed
