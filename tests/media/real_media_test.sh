#!/usr/bin/env bash
# A real clip from camera to viewer in two processes over UDP on loopback.
# Without loss the received video and audio packets must be byte-identical to the
# source's; with 3 % loss the file must still decode, every frame in it must be a
# byte-identical source frame in order, and the viewer's lost / incomplete counts
# must match the channel statistics.
# Usage: real_media_test.sh CAMERA VIEWER FFMPEG FFPROBE
set -euo pipefail
camera=$1 viewer=$2 ffmpeg=$3 ffprobe=$4
source "$(dirname "$0")/lib.sh"

"$ffmpeg" -v error -y -f lavfi -i testsrc=size=320x240:rate=25 \
  -f lavfi -i sine=frequency=440:sample_rate=48000 -t 5 \
  -c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k -ac 1 src.mp4

hashes src.mp4 v > src.v
hashes src.mp4 a > src.a
[ -s src.v ] && [ -s src.a ] || fail "no source packets"

# run NAME LOSS: streams src.mp4 to NAME.mkv, statistics in NAME.json.
run() {
  local name=$1 loss=$2
  start_camera "$name" --port 0 --once -f src.mp4 --loss "$loss" --seed 7
  timeout 120 "$viewer" --port "$(cat "$name.port")" --password-file pass -o "$name.mkv" \
    --stats-json "$name.json" --loss "$loss" --seed 8 -q > "$name.viewer.log" 2>&1 ||
    { cat "$name.viewer.log" "$name.camera.log"; fail "$name: the viewer failed"; }
  wait "$camera_pid" || { cat "$name.camera.log"; fail "$name: the camera failed"; }
  cat "$name.viewer.log"
  hashes "$name.mkv" v > "$name.v"
  hashes "$name.mkv" a > "$name.a"
}

run clean 0
cmp -s src.v clean.v || fail "clean: video packets differ from the source's"
cmp -s src.a clean.a || fail "clean: audio packets differ from the source's"
echo "clean: $(wc -l < clean.v) video and $(wc -l < clean.a) audio packets byte-identical"

run lossy 3
decodes lossy.mkv
in_order src.v lossy.v || fail "lossy: a video frame is not a byte-identical source frame"
in_order src.a lossy.a || fail "lossy: an audio frame is not a byte-identical source frame"
s=lossy.json
[ "$(json $s lost)" = "$(json $s videoFramesLost)" ] || fail "lossy: lost frames differ from the statistics"
[ "$(json $s incomplete)" = "$(json $s videoFramesIncomplete)" ] ||
  fail "lossy: incomplete frames differ from the statistics"
[ "$(json $s corrupt)" = 0 ] && [ "$(json $s audioCorrupt)" = 0 ] || fail "lossy: frames failed their checksum"
[ "$(json $s framesWritten)" = "$(wc -l < lossy.v)" ] || fail "lossy: the file does not hold the frames written"
[ "$(json $s audioWritten)" = "$(wc -l < lossy.a)" ] || fail "lossy: the file does not hold the audio written"
accounted=$(( $(json $s framesDelivered) + $(json $s lost) + $(json $s incomplete) + $(json $s missingAtEnd) ))
[ "$(json $s endVideo)" = "$accounted" ] || fail "lossy: sent $(json $s endVideo) frames, accounted for $accounted"
hit=$(( $(json $s lost) + $(json $s incomplete) + $(json $s audioResendRequested) ))
[ "$hit" -gt 0 ] || fail "lossy: the injected loss hit nothing"
echo "lossy: $(wc -l < lossy.v) of $(wc -l < src.v) video frames byte-identical," \
  "$(json $s lost) lost and $(json $s incomplete) incomplete as the statistics say"
echo PASS
