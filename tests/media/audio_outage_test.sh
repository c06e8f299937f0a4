#!/usr/bin/env bash
# Audio through an outage of the camera, served from Matroska with H.265 of four
# B-frames at a variable frame rate and Opus, on a link of 20 ms one way: every
# audio frame the outage took is asked for (at most twice), resent and handed out
# in time, so the viewer's file holds every audio packet of the source,
# byte-identical and in order. (The camera once sent such audio in bursts behind
# the video's reference frames; a burst after the outage brought the viewer more
# frames than it holds back, and it passed the whole gap before the resends could
# arrive.)
# Usage: audio_outage_test.sh CAMERA VIEWER FFMPEG FFPROBE
set -euo pipefail
camera=$1 viewer=$2 ffmpeg=$3 ffprobe=$4
source "$(dirname "$0")/lib.sh"

"$ffmpeg" -v error -y -f lavfi -i testsrc2=size=640x360:rate=30 \
  -f lavfi -i sine=frequency=660:sample_rate=48000 -t 6 \
  -vf "select='not(eq(mod(n\,5)\,2))*not(eq(mod(n\,7)\,3))'" -fps_mode vfr \
  -c:v libx265 -preset ultrafast -x265-params bframes=4:keyint=60:log-level=error -b:v 1M \
  -pix_fmt yuv420p -c:a libopus -b:a 96k src.mkv
hashes src.mkv a > src.a
[ -s src.a ] || fail "no source audio packets"

start_camera outage --port 0 --once -f src.mkv --outage 500 --outage-at 2 --delay 20 --seed 2
timeout 120 "$viewer" --port "$(cat outage.port)" --password-file pass -o got.mkv \
  --stats-json got.json -q > outage.viewer.log 2>&1 ||
  { cat outage.viewer.log outage.camera.log; fail "the viewer failed"; }
wait "$camera_pid" || { cat outage.camera.log; fail "the camera failed"; }
hashes got.mkv a > got.a

s=got.json
asked=$(json $s audioResendRequested) resent=$(json $s audioFramesResent)
echo "audio: $(json $s audioDelivered) of $(json $s endAudio) frames handed out, $(json $s audioLost)" \
  "lost; $asked frame numbers asked for, $resent frames resent"
[ "$(json $s audioLost)" = 0 ] && [ "$(json $s audioFramesLost)" = 0 ] ||
  fail "$(json $s audioLost) audio frames were lost ($resent resent in time, $asked asked for)"
[ "$resent" -ge 10 ] || fail "only $resent audio frames were resent: the outage missed the audio"
[ "$asked" -le $((2 * resent)) ] || fail "$asked frame numbers asked for $resent frames resent"
[ "$(json $s audioDelivered)" = "$(json $s endAudio)" ] ||
  fail "$(json $s audioDelivered) audio frames handed out, the camera sent $(json $s endAudio)"
cmp -s src.a got.a ||
  fail "$(wc -l < got.a) audio packets in the file differ from the source's $(wc -l < src.a)"
echo PASS
