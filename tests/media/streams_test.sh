#!/usr/bin/env bash
# Clips of several kinds from camera to viewer over UDP on loopback: every packet
# of every stream arrives byte-identical, with the presentation time the source
# gives it (to the millisecond Matroska keeps), audio from its first frame; two of
# them reach a camera listening on every IPv6 and IPv4 address by ::1 and by name,
# and frames larger than the viewer's first receive limit arrive whole.
# Usage: streams_test.sh CAMERA VIEWER FFMPEG FFPROBE
set -euo pipefail
camera=$1 viewer=$2 ffmpeg=$3 ffprobe=$4
source "$(dirname "$0")/lib.sh"

# name | ffmpeg input and output options | file served | made from (a remux of it) | camera
# address to listen on | viewer's --host
vfr="testsrc=size=320x240:rate=25,setpts='(N+0.4*mod(N*N\,7))/25/TB'"
cases=(
  "hevc_bframes_vfr|-f lavfi -i $vfr -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -c:v libx265 -x265-params bframes=3:log-level=error -g 20 -pix_fmt yuv420p -fps_mode vfr -c:a aac -b:a 64k -ac 1|mp4"
  "h264_bframes_mkv|-f lavfi -i $vfr -f lavfi -i sine=frequency=300:sample_rate=48000 -t 2 -c:v libx264 -bf 3 -g 20 -pix_fmt yuv420p -fps_mode vfr -c:a libopus -b:a 48k -ac 2|mkv"
  "audio_only|-f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 -c:a aac -b:a 96k|m4a||::|::1"
  "video_only|-f lavfi -i testsrc=size=320x240:rate=30 -t 2 -c:v libx264 -g 30 -pix_fmt yuv420p|mp4||::|localhost"
  "frames_over_1_mib|-f lavfi -i nullsrc=s=1280x720:r=2,geq=lum='random(1)*255':cb=128:cr=128 -t 2 -c:v libx264 -preset ultrafast -qp 0 -g 2 -pix_fmt yuv420p|mp4"
  "avi_no_pts|-f lavfi -i testsrc=size=320x240:rate=25 -t 2 -c:v libx264 -bf 3 -g 20 -pix_fmt yuv420p|avi|mov"
)

for c in "${cases[@]}"; do
  IFS='|' read -r name opts ext from listen host <<< "$c"
  # The times a source without them should get are those of the file it was made from.
  ref=$name.${from:-$ext}
  eval "\"$ffmpeg\" -v error -y $opts $ref" || fail "$name: ffmpeg could not make the clip"
  [ -z "$from" ] || "$ffmpeg" -v error -y -i "$ref" -c copy "$name.$ext" || fail "$name: ffmpeg could not remux the clip"
  start_camera "$name" --once -f "$name.$ext"
  timeout 60 "$viewer" --host "${host:-127.0.0.1}" --port "$(cat "$name.port")" --password-file pass -o "$name.got.mkv" \
    --stats-json "$name.json" -q > "$name.viewer.log" 2>&1 ||
    { cat "$name.viewer.log" "$name.camera.log"; fail "$name: the viewer failed"; }
  wait "$camera_pid" || { cat "$name.camera.log"; fail "$name: the camera failed"; }
  for s in v a; do
    hashes "$ref" $s > "$name.src.$s"
    hashes "$name.got.mkv" $s > "$name.got.$s"
    cmp -s "$name.src.$s" "$name.got.$s" ||
      fail "$name: stream $s: $(wc -l < "$name.got.$s") packets differ from the source's $(wc -l < "$name.src.$s")"
    times_ms "$ref" $s > "$name.src.$s.t"
    times_ms "$name.got.mkv" $s > "$name.got.$s.t"
    # Matroska keeps milliseconds: a time may round the other way, never more.
    paste "$name.src.$s.t" "$name.got.$s.t" |
      awk '{ d = $1 - $2; if (d > 1 || d < -1 || NF != 2) { print NR ": source " $1 " ms, received " $2 " ms"; bad++ } } END { exit (bad ? 1 : 0) }' \
      > "$name.$s.tdiff" ||
      fail "$name: stream $s: presentation times differ from the source's: $(head -4 "$name.$s.tdiff" | tr '\n' ' ')"
  done
  decodes "$name.got.mkv"
  echo "$name: $(wc -l < "$name.got.v") video and $(wc -l < "$name.got.a") audio packets, bytes and times as the source's"
done
echo PASS
