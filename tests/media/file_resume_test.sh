#!/usr/bin/env bash
# A clip with one key frame, from camera to viewer without chunk recovery through a
# 300 ms outage of the camera: the file's next key frame never comes, so the viewer
# that lost frames must be resumed from the key frame the camera kept. Every source
# frame must end up in its file once, byte-identical and in order.
# Usage: file_resume_test.sh CAMERA VIEWER FFMPEG FFPROBE
set -euo pipefail
camera=$1 viewer=$2 ffmpeg=$3 ffprobe=$4
source "$(dirname "$0")/lib.sh"

"$ffmpeg" -v error -y -f lavfi -i testsrc=size=320x180:rate=25 -t 3 \
  -c:v libx264 -g 1000 -b:v 300k -pix_fmt yuv420p src.mp4
hashes src.mp4 v > src.v
[ "$(wc -l < src.v)" -ge 70 ] || fail "the clip has only $(wc -l < src.v) frames"

start_camera resume --port 0 --once --no-recovery -f src.mp4 --outage 300 --outage-at 1
timeout 60 "$viewer" --port "$(cat resume.port)" --password-file pass -o got.mkv --no-recovery \
  --stats-json got.json -q > viewer.log 2>&1 ||
  { cat viewer.log resume.camera.log; fail "the viewer failed"; }
wait "$camera_pid" || { cat resume.camera.log; fail "the camera failed"; }
cat viewer.log
hashes got.mkv v > got.v

decodes got.mkv
[ "$(json got.json lost)" -gt 0 ] || fail "the outage cost no frame"
[ "$(json got.json alreadyWritten)" -gt 0 ] || fail "the viewer was not resumed from the kept key frame"
cmp -s src.v got.v || fail "the file holds $(wc -l < got.v) of $(wc -l < src.v) frames, or not in order"
echo "resumed: $(wc -l < got.v) of $(wc -l < src.v) frames after $(json got.json lost) lost;" \
  "$(json got.json alreadyWritten) sent again were in the file already"
echo PASS
