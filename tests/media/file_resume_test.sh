#!/usr/bin/env bash
# A clip with one key frame, from camera to viewer without chunk recovery through a
# 300 ms outage of the camera: the file's next key frame never comes, so the viewer
# that lost frames must be resumed from the key frame the camera kept. Every source
# frame must end up in its file once, byte-identical and in order.
# Usage: file_resume_test.sh CAMERA VIEWER FFMPEG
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

"$ffmpeg" -v error -y -f lavfi -i testsrc=size=320x180:rate=25 -t 3 \
  -c:v libx264 -g 1000 -b:v 300k -pix_fmt yuv420p src.mp4
head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n' | head -c 15 > pass

hashes() { "$ffmpeg" -v error -i "$1" -map 0:v:0 -c copy -f framemd5 - | grep -v '^#' | awk -F', *' '{print $6}'; }
json() { sed -n "s/.*\"$2\": \([0-9.]*\).*/\1/p" "$1" | head -1; }

hashes src.mp4 > src.v
[ "$(wc -l < src.v)" -ge 70 ] || fail "the clip has only $(wc -l < src.v) frames"

rm -f port
timeout 60 "$camera" --listen 127.0.0.1 --port 0 --port-file port --once --no-recovery \
  --password-file pass -f src.mp4 --outage 300 --outage-at 1 > camera.log 2>&1 &
camera_pid=$!
for _ in $(seq 100); do [ -s port ] && break; sleep 0.1; done
[ -s port ] || { cat camera.log; fail "the camera did not start listening"; }
timeout 60 "$viewer" --port "$(cat port)" --password-file pass -o got.mkv --no-recovery \
  --stats-json got.json -q > viewer.log 2>&1 || { cat viewer.log camera.log; fail "the viewer failed"; }
wait "$camera_pid" || { cat camera.log; fail "the camera failed"; }
camera_pid=""
cat viewer.log
hashes got.mkv > got.v

errors=$("$ffmpeg" -v error -xerror -i got.mkv -f null - 2>&1) || fail "the file does not decode: $errors"
[ -z "$errors" ] || fail "decoding reported errors: $errors"
[ "$(json got.json lost)" -gt 0 ] || fail "the outage cost no frame"
[ "$(json got.json alreadyWritten)" -gt 0 ] || fail "the viewer was not resumed from the kept key frame"
cmp -s src.v got.v || fail "the file holds $(wc -l < got.v) of $(wc -l < src.v) frames, or not in order"
echo "resumed: $(wc -l < got.v) of $(wc -l < src.v) frames after $(json got.json lost) lost;" \
  "$(json got.json alreadyWritten) sent again were in the file already"
echo PASS
