#!/usr/bin/env bash
# The baseline measurement of the congestion issue, made with the programs a user
# runs: vidlane-camera (live test source, 1280x720, --bitrate 4000) and
# vidlane-viewer, with recovery on and off, through the benchmark's link emulator
# (vidlane_bench_congestion --relay) running 6 -> 2 -> 6 Mbit/s, 10 s each, a
# 200 ms queue, 20 ms each way. The schedule starts with the camera's first video.
#
# usage: bench/congestion/tools_check.sh [BUILD_DIR] [OUT_DIR]
# BUILD_DIR needs the benchmark and the tools (default build-bench: configure it
# with -DVIDLANE_BUILD_BENCH=ON and the tools on, as cmake's defaults have them).
set -euo pipefail
build=${1:-build-bench}
out=${2:-results/congestion/tools}
bench=$build/bench/vidlane_bench_congestion
camera=$build/tools/vidlane-camera
viewer=$build/tools/vidlane-viewer
for exe in "$bench" "$camera" "$viewer"; do
  [ -x "$exe" ] || { echo "missing $exe"; exit 1; }
done
mkdir -p "$out"
printf 'cc-check\n' >"$out/password"

# wait_file FILE: waits up to 10 s for FILE to hold something.
wait_file() {
  for _ in $(seq 100); do
    [ -s "$1" ] && return 0
    sleep 0.1
  done
  echo "no $1"
  return 1
}

for mode in recovery norecovery; do
  flag=()
  [ "$mode" = recovery ] || flag=(--no-recovery)
  rm -f "$out/camera.port" "$out/relay.port"
  "$camera" --listen 127.0.0.1 --port 0 --port-file "$out/camera.port" \
    --password-file "$out/password" --width 1280 --height 720 --bitrate 4000 \
    --duration 32 --once "${flag[@]}" >"$out/camera_$mode.txt" 2>&1 &
  cam=$!
  wait_file "$out/camera.port"
  "$bench" --relay --camera-port "$(cat "$out/camera.port")" --port-file "$out/relay.port" \
    --label "$mode" --out "$out" >"$out/relay_$mode.txt" 2>&1 &
  rel=$!
  wait_file "$out/relay.port"
  "$viewer" -p "$(cat "$out/relay.port")" --password-file "$out/password" -o "$out/$mode.mkv" "${flag[@]}" \
    >"$out/viewer_$mode.txt" 2>&1 || true
  wait "$cam" || true
  kill -INT "$rel"
  wait "$rel" || true
  rm -f "$out/$mode.mkv"
  echo "=== vidlane-camera and vidlane-viewer, $mode"
  # The viewer's live lines, one a second: whole frames a second and latency.
  awk '/ s \| video / {
      t = $1 + 0; fps = $7 + 0; lat = $(NF - 1)
      if (t > 11 && t <= 20) { n++; sum += fps; if (min == "" || fps < min) min = fps; if (fps < 1) zero++ }
      if (lat ~ /^[0-9]+$/ && lat + 0 > max) max = lat + 0
    }
    END { printf "viewer: fps from 1 s after the drop to the widening: min %s, mean %.1f, %d seconds below 1; highest 1 s mean latency %d ms\n", min, n ? sum / n : 0, zero, max }' \
    "$out/viewer_$mode.txt"
  grep -E "latency:|audio" "$out/viewer_$mode.txt" | grep -v " s | video " | head -4 || true
  grep "^relay: offered" "$out/relay_$mode.txt" || true
done
