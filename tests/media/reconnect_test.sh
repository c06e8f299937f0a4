#!/usr/bin/env bash
# A viewer with --reconnect outlives its camera: the camera process is killed and
# started again on the same port, the viewer logs in again and goes on writing the
# same file, which decodes cleanly with a gap in time where the camera was away.
# Without --reconnect a lost camera is exit code 3, not a clean end.
# Usage: reconnect_test.sh CAMERA VIEWER FFMPEG FFPROBE
set -euo pipefail
camera=$1 viewer=$2 ffmpeg=$3 ffprobe=$4
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

"$ffmpeg" -v error -y -f lavfi -i testsrc=size=320x240:rate=25 \
  -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 \
  -c:v libx264 -bf 0 -g 10 -pix_fmt yuv420p -c:a aac -b:a 64k -ac 1 src.mp4
hashes src.mp4 v > src.v

start_camera first --loop -f src.mp4
port=$(cat first.port)
timeout 60 "$viewer" --port "$port" --password-file pass -o got.mkv --stats-json got.json \
  --reconnect --reconnect-for 20 --link-timeout 1 -t 7 -q > viewer.log 2>&1 &
again=$!
pids+=($again)
timeout 60 "$viewer" --port "$port" --password-file pass -o once.mkv --link-timeout 1 -q > once.log 2>&1 &
once=$!
pids+=($once)
wait_text first.camera.log "viewer #2 logged in" 100 || { cat first.camera.log; fail "the viewers did not log in"; }
sleep 2
kill -9 "$camera_pid"
wait "$camera_pid" 2>/dev/null || true  # bash reports the kill; it is the point
sleep 0.5
start_camera second --loop -f src.mp4 --port "$port"
wait_text second.camera.log "viewer #1 logged in" 150 || { cat viewer.log second.camera.log; fail "the viewer did not log in again"; }
rc=0
wait "$once" || rc=$?
[ "$rc" = 3 ] || { cat once.log; fail "without --reconnect the lost camera gave exit code $rc, not 3"; }
rc=0
wait "$again" || rc=$?
[ "$rc" = 0 ] || { cat viewer.log; fail "the reconnecting viewer exited with $rc"; }
[ "$(json got.json reconnects)" -ge 1 ] || fail "no reconnection counted"
grep -q "reconnections: $(json got.json reconnects)" viewer.log || { cat viewer.log; fail "the summary does not count the reconnections"; }
decodes got.mkv
hashes got.mkv v > got.v
all_in src.v got.v || fail "a video frame in the file is not a source frame"
# Times only go forward, and jump where the camera was away.
times_ms got.mkv v > got.t
awk 'NR > 1 { if ($1 < prev) back++; if ($1 - prev > gap) gap = $1 - prev } { prev = $1 } END { print gap; exit (back ? 1 : 0) }' got.t > gap ||
  fail "video times go backwards"
[ "$(cat gap)" -ge 500 ] || fail "no gap in time where the camera was away (largest step $(cat gap) ms)"
echo "reconnect: $(json got.json reconnects) reconnection(s), $(wc -l < got.v) frames from two camera runs, gap of $(cat gap) ms, file decodes"
echo PASS
