#!/usr/bin/env bash
# Eight viewers of one camera over UDP between processes: five on clean links, one
# through 5 % loss, one that slows the camera down, one that joins mid-stream, and
# a ninth that is refused. Every clean viewer's file holds exactly the source's
# packets; the lossy and the slowed ones hold source packets in order with every
# gap accounted for; the late one starts at a key frame at once.
# Usage: many_viewers_test.sh CAMERA VIEWER FFMPEG FFPROBE PYTHON3
set -euo pipefail
camera=$1 viewer=$2 ffmpeg=$3 ffprobe=$4 python=${5:-python3}
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

"$ffmpeg" -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 \
  -f lavfi -i sine=frequency=440:sample_rate=48000 -t 6 \
  -c:v libx264 -g 25 -pix_fmt yuv420p -b:v 800k -minrate 800k -maxrate 800k -bufsize 400k \
  -c:a aac -b:a 64k -ac 1 src.mp4
for s in v a; do hashes src.mp4 $s > src.$s; done

start_camera cam --max-viewers 8 --wait-viewers 7 --queue-kb 128 -f src.mp4
port=$(cat cam.port)
"$python" "$here/lossy_relay.py" relay.port "$port" 5 11 &
pids+=($!)
wait_file relay.port 50 || fail "the lossy relay did not start"

# run_viewer NAME PORT ARGS...: in the background; `wait ${vpid[NAME]}` gives its exit code.
declare -A vpid
run_viewer() {
  local name=$1 p=$2; shift 2
  timeout 90 "$viewer" --port "$p" --password-file pass -o "$name.mkv" \
    --stats-json "$name.json" -q "$@" > "$name.log" 2>&1 &
  vpid[$name]=$!
  pids+=($!)
}
for i in 1 2 3 4 5; do run_viewer clean$i "$port"; done
run_viewer lossy "$(cat relay.port)" --seed 3
run_viewer slow "$port" --slow-down 20

# The media starts with the seventh login; the late viewer comes 2.5 s into it.
wait_text cam.camera.log "viewer #7 logged in" 150 || { cat cam.camera.log; fail "seven viewers did not log in"; }
sleep 2.5
run_viewer late "$port"
wait_text cam.camera.log "viewer #8 logged in" 100 || { cat cam.camera.log; fail "the late viewer did not log in"; }
rc=0
timeout 30 "$viewer" --port "$port" --password-file pass -o ninth.mkv -q > ninth.log 2>&1 || rc=$?
[ "$rc" = 5 ] || { cat ninth.log; fail "the ninth viewer exited with $rc, not 5 (camera busy)"; }
grep -q "camera busy: 8 viewers" ninth.log || { cat ninth.log; fail "the ninth viewer did not say the camera is busy"; }
[ ! -e ninth.mkv ] || fail "the refused viewer left a file"

for v in clean1 clean2 clean3 clean4 clean5 lossy slow late; do
  rc=0
  wait "${vpid[$v]}" || rc=$?
  [ "$rc" = 0 ] || { cat $v.log; cat cam.camera.log; fail "$v exited with $rc"; }
  for s in v a; do hashes $v.mkv $s > $v.$s; done
  j=$v.json
  [ "$(json $j corrupt)" = 0 ] && [ "$(json $j audioCorrupt)" = 0 ] || fail "$v: frames failed their checksum"
  accounted=$(( $(json $j framesDelivered) + $(json $j lost) + $(json $j incomplete) + $(json $j missingAtEnd) ))
  [ "$(json $j endVideo)" = "$accounted" ] || fail "$v: sent $(json $j endVideo) frames, accounted for $accounted"
  [ "$(json $j framesWritten)" = "$(wc -l < $v.v)" ] || fail "$v: the file does not hold the frames written"
done
for v in clean1 clean2 clean3 clean4 clean5; do
  cmp -s src.v $v.v || fail "$v: video packets differ from the source's"
  cmp -s src.a $v.a || fail "$v: audio packets differ from the source's"
done
echo "clean viewers: $(wc -l < src.v) video and $(wc -l < src.a) audio packets byte-identical, five times"

for v in lossy slow late; do
  decodes $v.mkv
  in_order src.v $v.v || fail "$v: a video frame is not a byte-identical source frame in order"
  in_order src.a $v.a || fail "$v: an audio frame is not a byte-identical source frame in order"
done
hit=$(( $(json lossy.json lost) + $(json lossy.json incomplete) + $(json lossy.json audioResendRequested) ))
[ "$hit" -gt 0 ] || fail "lossy: the 5 % loss hit nothing"
echo "lossy: $(wc -l < lossy.v) video frames byte-identical, $(json lossy.json lost) lost and $(json lossy.json incomplete) incomplete, all accounted for"
# The slowed viewer fell behind, so the camera gave up frames for it alone.
behind=$(grep -c "left after.*, [1-9][0-9]* dropped as it fell behind" cam.camera.log || true)
[ "$behind" = 1 ] || { cat cam.camera.log; fail "$behind viewers fell behind, not just the slowed one"; }
echo "slow: $(wc -l < slow.v) video frames byte-identical and in order; camera: $(grep -o '[0-9]* dropped as it fell behind' cam.camera.log | grep -v '^0 ')"

# The late viewer gets the latest key frame at once, not the next one.
first=$(json late.json firstVideoAfterSec)
echo "late: first video frame written $(awk -v s="$first" 'BEGIN { printf "%.0f", s * 1000 }') ms after its login"
awk -v s="$first" 'BEGIN { exit !(s >= 0 && s < 1.0) }' || fail "late: first frame after $first s: the key frame was not sent at once"
[ "$(wc -l < late.v)" -lt "$(wc -l < src.v)" ] || fail "late: it got the whole clip, so it did not join mid-stream"
wait "$camera_pid" || { cat cam.camera.log; fail "the camera failed"; }
grep -q "refused 1 busy" cam.camera.log || { cat cam.camera.log; fail "the camera did not count the refusal"; }
echo PASS
