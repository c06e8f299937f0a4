#!/usr/bin/env bash
# A real clip from camera to viewer in two processes over UDP on loopback, through
# 1 % loss both ways and one 150 ms outage of the camera: with chunk recovery at
# least 98 % of the source's video packets must reach the viewer's file,
# byte-identical and in order, and every other frame must be accounted for. The
# budget is set generously: on a loaded machine a starved viewer must not give up a
# frame (and wait for the next key frame) only because it was not scheduled.
# Usage: real_media_lossy_test.sh CAMERA VIEWER FFMPEG
set -euo pipefail
camera=$1 viewer=$2 ffmpeg=$3
work=$(mktemp -d)
camera_pid=""
cleanup() {
  if [ -n "$camera_pid" ] && kill -0 "$camera_pid" 2>/dev/null; then
    kill "$camera_pid" 2>/dev/null || true
    wait "$camera_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
cd "$work"

"$ffmpeg" -v error -y -f lavfi -i testsrc=size=640x360:rate=25 \
  -f lavfi -i sine=frequency=440:sample_rate=48000 -t 6 \
  -c:v libx264 -g 50 -b:v 2M -pix_fmt yuv420p -c:a aac -b:a 64k -ac 1 src.mp4
head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n' | head -c 15 > pass

hashes() { "$ffmpeg" -v error -i "$1" -map "0:$2:0" -c copy -f framemd5 - | grep -v '^#' | awk -F', *' '{print $6}'; }
in_order() { awk 'BEGIN { n = 0; i = 0 } NR==FNR { src[n++] = $0; next } { while (i < n && src[i] != $0) i++; if (i == n) bad++; else i++ } END { exit (bad ? 1 : 0) }' "$1" "$2"; }
json() { sed -n "s/.*\"$2\": \([0-9.]*\).*/\1/p" "$1" | head -1; }

hashes src.mp4 v > src.v
[ -s src.v ] || fail "no source packets"

rm -f port
timeout 120 "$camera" --listen 127.0.0.1 --port 0 --port-file port --once \
  --password-file pass -f src.mp4 --loss 1 --outage 150 --outage-at 2 --seed 7 > camera.log 2>&1 &
camera_pid=$!
for _ in $(seq 100); do [ -s port ] && break; sleep 0.1; done
[ -s port ] || { cat camera.log; fail "the camera did not start listening"; }
timeout 120 "$viewer" --port "$(cat port)" --password-file pass -o lossy.mkv \
  --stats-json lossy.json --loss 1 --seed 8 --latency-budget 300 -q > viewer.log 2>&1 ||
  { cat viewer.log camera.log; fail "the viewer failed"; }
wait "$camera_pid" || { cat camera.log; fail "the camera failed"; }
camera_pid=""
cat viewer.log
hashes lossy.mkv v > lossy.v

errors=$("$ffmpeg" -v error -xerror -i lossy.mkv -f null - 2>&1) || fail "the file does not decode: $errors"
[ -z "$errors" ] || fail "decoding reported errors: $errors"
in_order src.v lossy.v || fail "a video frame is not a byte-identical source frame"
s=lossy.json
[ "$(json $s lost)" = "$(json $s videoFramesLost)" ] || fail "lost frames differ from the statistics"
[ "$(json $s incomplete)" = "$(json $s videoFramesIncomplete)" ] ||
  fail "incomplete frames differ from the statistics"
[ "$(json $s corrupt)" = 0 ] || fail "frames failed their checksum"
[ "$(json $s framesWritten)" = "$(wc -l < lossy.v)" ] || fail "the file does not hold the frames written"
accounted=$(( $(json $s framesDelivered) + $(json $s lost) + $(json $s incomplete) + $(json $s missingAtEnd) ))
[ "$(json $s endVideo)" = "$accounted" ] || fail "sent $(json $s endVideo) frames, accounted for $accounted"
[ "$(json $s chunksRecovered)" -gt 0 ] || fail "nothing was recovered: the loss hit nothing"
written=$(wc -l < lossy.v) total=$(wc -l < src.v)
[ $(( written * 100 )) -ge $(( total * 98 )) ] || fail "only $written of $total video packets in the file"
echo "lossy: $written of $total video packets byte-identical; $(json $s chunksRecovered) chunks" \
  "recovered, $(json $s lost) lost and $(json $s incomplete) incomplete as the statistics say"
echo PASS
