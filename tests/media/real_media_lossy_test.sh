#!/usr/bin/env bash
# A real clip from camera to viewer in two processes over UDP on loopback, through
# 1 % loss both ways and one 150 ms outage of the camera: with chunk recovery at
# least 98 % of the source's video packets must reach the viewer's file,
# byte-identical and in order, and every other frame must be accounted for. The
# budget is set generously: on a loaded machine a starved viewer must not give up a
# frame (and wait for the next key frame) only because it was not scheduled.
# Usage: real_media_lossy_test.sh CAMERA VIEWER FFMPEG FFPROBE
set -euo pipefail
camera=$1 viewer=$2 ffmpeg=$3 ffprobe=$4
source "$(dirname "$0")/lib.sh"

"$ffmpeg" -v error -y -f lavfi -i testsrc=size=640x360:rate=25 \
  -f lavfi -i sine=frequency=440:sample_rate=48000 -t 6 \
  -c:v libx264 -g 50 -b:v 2M -pix_fmt yuv420p -c:a aac -b:a 64k -ac 1 src.mp4

hashes src.mp4 v > src.v
[ -s src.v ] || fail "no source packets"

start_camera lossy --port 0 --once -f src.mp4 --loss 1 --outage 150 --outage-at 2 --seed 7
timeout 120 "$viewer" --port "$(cat lossy.port)" --password-file pass -o lossy.mkv \
  --stats-json lossy.json --loss 1 --seed 8 --latency-budget 300 -q > lossy.viewer.log 2>&1 ||
  { cat lossy.viewer.log lossy.camera.log; fail "the viewer failed"; }
wait "$camera_pid" || { cat lossy.camera.log; fail "the camera failed"; }
cat lossy.viewer.log
hashes lossy.mkv v > lossy.v

decodes lossy.mkv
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
