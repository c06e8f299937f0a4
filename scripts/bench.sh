#!/usr/bin/env bash
# Builds a Release build in build-bench/, runs every benchmark program of bench/
# (each vidlane_bench_* executable) and saves each report as results/<name>.txt;
# the comparison's chunk-recovery table goes into results/recovery/ (its report is
# results/compare_recovery.txt); the congestion benchmark's series, table and plots go
# into results/congestion/; then writes results/summary.md and the PNG plots of all.
#
# Environment: RESULTS_DIR (default results/), BENCH_SECONDS (seconds a comparison
# cell streams, default 5), BENCH_ONLY (run only the benchmarks whose name
# contains this word; compare_recovery names the recovery table, congestion the
# congestion benchmark), BENCH_QUICK=1 (the comparison runs only its 20 Mbit/s, 1 %
# loss cells, the recovery table not at all, the congestion benchmark its 6 -> 2 -> 6
# Mbit/s cell only: a smoke run), BENCH_STATS_COST=0 (skip the second build with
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
rm -rf "$out/recovery" "$out/congestion"

declare -A status elapsed
names=()
# run_bench NAME EXE ARGS...: runs one program, its report into $out/NAME.txt.
run_bench() {
  local name=$1 exe=$2 start rc=0 limit=900
  shift 2
  # The congestion benchmark streams for about 10 minutes.
  [ "$name" != congestion ] || limit=1800
  echo "=== $name"
  start=$(date +%s)
  timeout "$limit" "$exe" "$@" >"$out/$name.txt" 2>&1 || rc=$?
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
  elif [ "$name" = congestion ]; then
    mkdir -p "$out/congestion"
    args=(--out "$out/congestion")
    [ -z "${BENCH_QUICK:-}" ] || args+=(--only steps)
  fi
  run_bench "$name" "$exe" "${args[@]}"
done

# The chunk-recovery table, into a directory of its own: its cells' files have the
# names of the comparison's.
if [ -z "${BENCH_QUICK:-}" ] && [ -x build-bench/bench/vidlane_bench_compare_live ] &&
   { [ -z "$only" ] || [[ compare_recovery == *"$only"* ]]; }; then
  mkdir -p "$out/recovery"
  run_bench compare_recovery build-bench/bench/vidlane_bench_compare_live --recovery \
    --seconds "$seconds" --out "$out/recovery"
fi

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

# The congestion plots first: the summary links the ones that were drawn.
if [ -s "$out/congestion/congestion.csv" ]; then
  gnuplot -e "dir='$out/congestion'" bench/congestion/plot.gp
fi

csv="$out/compare_live.csv"
rcsv="$out/recovery/compare_live.csv"
# csv_table CSV: the cells of one comparison as a Markdown table.
csv_table() {
  echo "| contender | Mbit/s | loss % | RTT ms | outage ms | offered | delivered | lost | incomplete | refused | corrupt | p50 ms | p99 ms | CPU s/GB | x udp | CPU % | peak MB | resent/dropped |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  awk -F, 'NR == 1 { next }
    { rows[NR] = $0; if ($1 == "udp") udp[$2 "/" $3 "/" $4 "/" $5] = $16 }
    END {
      for (i = 2; i <= NR; i++) {
        split(rows[i], f, ",")
        cpu = f[16]; ratio = "-"; key = f[2] "/" f[3] "/" f[4] "/" f[5]
        if (cpu ~ /nan/) cpu = "n/a"
        else if (key in udp && udp[key] + 0 > 0) ratio = sprintf("%.2f", cpu / udp[key])
        p50 = (f[14] ~ /nan/) ? "n/a" : f[14]; p99 = (f[15] ~ /nan/) ? "n/a" : f[15]
        resent = f[19] + 0 > 0 ? sprintf("%.2f", f[20] / f[19]) : "-"
        printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
          f[1], f[2], f[3], f[4], f[5], f[7], f[8], f[9], f[10], f[11], f[12], p50, p99, cpu,
          ratio, f[18], f[17], resent
      }
    }' "$1"
}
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
      "share of one core while streaming. Peak: VmHWM of the cell's process. resent/dropped:" \
      "packets the sender sent again per datagram the relay dropped."
    echo
    csv_table "$csv"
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
  if [ -s "$rcsv" ]; then
    echo "## Chunk recovery"
    echo
    echo "The same work with and without chunk recovery, against raw UDP and SRT at its default" \
      "latency and at our budget; the relay adds the round trip (half each way), and the outage" \
      "cells drop every server-to-client datagram for 150 ms, 1.5 s into the stream."
    echo
    csv_table "$rcsv"
    echo
    echo "![delivered with recovery](recovery_delivered.png)" \
      "![latency with recovery](recovery_latency_cdf.png) ![outage](recovery_outage.png)"
    echo
  fi
  if [ -s "$out/congestion/congestion.md" ]; then
    echo "## Congestion: a live camera through a bottleneck whose capacity changes"
    echo
    echo "A 1280x720 30 fps H.264 camera asked for 4 Mbit/s (audio: 20 ms frames of 120 bytes)," \
      "one process per cell and contender, through a relay process that emulates the link:" \
      "a capacity schedule, a 200 ms drop-tail queue at the current capacity, a one-way delay" \
      "each way. Narrow: the camera's share of the link is below what it asks for. The oracle's" \
      "encoder is set to 0.85 times that share; whole frames vs oracle is the ratio to it in" \
      "the same cell (see docs/benchmarks.md)."
    echo
    cat "$out/congestion/congestion.md"
    echo
    if [ -s "$out/congestion/link_check.txt" ]; then
      echo "Link check (raw UDP through the emulator, measured at the receiver): \`$(cat "$out/congestion/link_check.txt")\`"
      echo
    fi
    for png in "$out"/congestion/congestion_*.png; do
      if [ -f "$png" ]; then echo "![${png##*/}](congestion/${png##*/})"; fi
    done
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

if [ -s "$csv" ] || [ -s "$rcsv" ]; then
  gnuplot -e "dir='$out'" bench/plot.gp
fi
echo "results in $out: summary.md, $(cd "$out" && ls ./*.png congestion/*.png 2>/dev/null | tr '\n' ' ')"

failed=0
for name in "${names[@]}"; do
  [ "${status[$name]}" -eq 0 ] || { echo "benchmark $name failed (exit ${status[$name]})"; failed=1; }
done
exit $failed
