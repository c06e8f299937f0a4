#!/usr/bin/env bash
# The GStreamer elements, run from the build tree with gst-launch-1.0.
# Usage: gst_test.sh CASE PLUGIN_DIR CAMERA VIEWER FFMPEG
#   inspect                     both elements and their properties are listed
#   stream VIDEO AUDIO LOSS     test sources -> encoders -> vidlanesink -> vidlanesrc -> Matroska;
#                               without loss every packet is the one the sink was given, from the
#                               first key frame on; with loss (percent, both ways) the file decodes
#                               and holds only packets the sink was given, in order
#   viewers                     one sink, max-viewers=2: two vidlanesrc get identical packets, a
#                               third is turned away with an error
#   camera                      vidlane-camera serving a clip -> vidlanesrc: packets identical
#   camera_live                 vidlane-camera's live source -> vidlanesrc -> Matroska: the file
#                               decodes and holds the frames
#   viewer VIDEO AUDIO          vidlanesink -> vidlane-viewer: packets identical, decodes
#   interrupt                   Ctrl-C on a recording viewer (gst-launch-1.0 -e) finishes the file
#   refused                     a wrong password ends in an error message, not a hang
#   encrypted                   sink and source with one passphrase-file: packets identical; a
#                               source with another passphrase or none ends in its error message,
#                               vidlane-viewer with another one in its exit code; no passphrase in
#                               anything printed
#   unencrypted                 (a transport built without encryption) a passphrase-file on the
#                               sink or the source ends in an error message saying so
#   gone                        a camera killed mid-stream ends in an error message, not a hang
#   refused_load ROUNDS COPIES  every way a camera turns a source away (nothing listening, wrong
#                               passphrase, a passphrase on one end only, wrong password, busy),
#                               COPIES of each at once for ROUNDS rounds, beside busy loops on the
#                               same two CPUs: each pipeline ends in its error and a non-zero exit
set -euo pipefail
case_name=$1 plugin_dir=$2 camera=$3 viewer=$4 ffmpeg=$5
shift 5
export GST_PLUGIN_PATH=$plugin_dir
# Under the build tree (the current directory), out of reach of anything that
# tidies /tmp while the test runs.
work=$(mktemp -d "$PWD/gst-test.XXXXXX")
export GST_REGISTRY=$work/registry.bin
pids=()
cleanup() {
  # timeout(1) passes a TERM on to the pipeline it runs.
  # Only jobs still running: the number of one already waited for may belong to
  # another process by now (a test of a parallel run, say). A job that runs the gst
  # function is a subshell: its timeout(1) is told first, as the subshell would not.
  for p in $(jobs -pr); do
    pkill -TERM -P "$p" 2>/dev/null || true
    kill "$p" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  # GST_TEST_KEEP=1 keeps the files of a run for a look.
  if [ "${GST_TEST_KEEP:-0}" = 1 ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.log; do [ -f "$f" ] && { echo "--- $f" >&2; tail -n 20 "$f" >&2; }; done
  exit 1
}
cd "$work"
head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n' | head -c 15 > pass
gst() { timeout "$1" gst-launch-1.0 "${@:2}"; }

# Payload hashes of one stream (v or a), one per packet.
hashes() { "$ffmpeg" -v error -i "$1" -map "0:$2:0" -c copy -f framemd5 - | grep -v '^#' | awk -F', *' '{print $6}'; }
# $2 is a contiguous run of $1 that reaches its end: what a viewer joining late gets.
is_tail() { [ -s "$2" ] && tail -n "$(wc -l < "$2")" "$1" | cmp -s - "$2"; }
# Every line of $2 appears in $1, in the same order.
in_order() { awk 'BEGIN { n = 0; i = 0 } NR==FNR { src[n++] = $0; next } { while (i < n && src[i] != $0) i++; if (i == n) bad++; else i++ } END { exit (bad ? 1 : 0) }' "$1" "$2"; }
# Decoding errors only: the null output keeps the file's own times (-enc_time_base -1),
# else ffmpeg's rounding onto a frame grid after a gap reports times of its own making.
decodes() {
  local e
  e=$("$ffmpeg" -v error -xerror -i "$1" -enc_time_base -1 -fps_mode passthrough -f null - 2>&1) && [ -z "$e" ]
}
# Largest value of a field of the source's statistics messages (gst-launch -m output).
stat() { grep -o "$2=(guint64)[0-9]*" "$1" | sed 's/.*)//' | sort -n | tail -1; }

# The parser before the tee answers the encoder's key-unit events (adding parameter
# sets) once, for the sink and the sender's own recording alike.
declare -A venc=(
  [h264]="x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 ! h264parse ! video/x-h264,stream-format=byte-stream,alignment=au"
  [h265]="x265enc tune=zerolatency speed-preset=ultrafast key-int-max=30 ! h265parse ! video/x-h265,stream-format=byte-stream,alignment=au"
)
declare -A vparse=([h264]=h264parse [h265]=h265parse)
declare -A aenc=([opus]="opusenc" [aac]="avenc_aac")

# Frames a live sender sends where a test counts what arrived: 7 s, so that a
# receiver that takes a few seconds to start on a busy machine still sees more
# than the 100 frames the tests ask for.
live_frames=210

# start_sender NAME VIDEO AUDIO FRAMES SINK_PROPS...: the sender records what it gives
# the sink into NAME.sent.mkv; its port lands in NAME.port.
start_sender() {
  local name=$1 v=$2 a=$3 frames=$4
  shift 4
  # Audio (1024 samples a buffer) lasts a fifth longer than the video: over 1 s
  # at 210 frames, more than the queue before a receiving muxer holds while the
  # muxer still waits for the ended video. None of it may be cut off.
  local audio_buffers=$((frames * 30 / 16))
  gst 60 -e -v videotestsrc is-live=true num-buffers="$frames" \
    ! video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! ${venc[$v]} ! tee name=t \
    t. ! queue ! s.video t. ! queue ! ${vparse[$v]} ! mux.video_%u \
    audiotestsrc is-live=true num-buffers="$audio_buffers" ! audio/x-raw,rate=48000,channels=1 \
    ! ${aenc[$a]} ! tee name=ta ta. ! queue ! s.audio ta. ! queue ! mux.audio_%u \
    matroskamux name=mux ! filesink location="$name.sent.mkv" \
    vidlanesink name=s password-file=pass "$@" > "$name.send.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q 'bound-port = [1-9]' "$name.send.log" 2>/dev/null && break
    sleep 0.1
  done
  sed -n 's/.*bound-port = \([0-9]*\).*/\1/p' "$name.send.log" | head -1 > "$name.port"
  [ -s "$name.port" ] || fail "$name: the sink did not start listening"
}

# receive NAME PORT V PROPS...: vidlanesrc into NAME.mkv; statistics messages in NAME.recv.log.
receive() {
  local name=$1 port=$2 v=$3
  shift 3
  gst 60 -e -m vidlanesrc name=r port="$port" password-file=pass "$@" \
    r.video ! queue ! ${vparse[$v]} ! m.video_%u r.audio ! queue ! m.audio_%u \
    matroskamux name=m ! filesink location="$name.mkv" > "$name.recv.log" 2>&1
}

case $case_name in
inspect)
  for e in vidlanesink vidlanesrc; do gst-inspect-1.0 "$e" > "$e.log" 2>&1 || fail "$e is not listed"; done
  for p in listen-address port bound-port account password password-file max-viewers login-timeout \
           send-queue-size viewers default-pacing recovery; do
    grep -q "^  $p *:" vidlanesink.log || fail "vidlanesink lacks property $p"
  done
  for p in host port account password password-file login-timeout receive-limit audio-depth latency \
           recovery latency-budget recovery-agreed; do
    grep -q "^  $p *:" vidlanesrc.log || fail "vidlanesrc lacks property $p"
  done
  grep -A2 "^  password *:" vidlanesink.log | grep -q "Write only" || fail "the sink's password is readable"
  for e in vidlanesink vidlanesrc; do
    grep -A3 "^  passphrase-file *:" $e.log | grep -q "Write only" || fail "$e lacks a write-only passphrase-file"
  done
  grep -A2 "^  password *:" vidlanesrc.log | grep -q "Write only" || fail "the source's password is readable"
  grep -A1 "^  recovery-agreed *:" vidlanesrc.log | grep -q "flags: readable *$" || fail "recovery-agreed is writable"
  ;;
stream)
  v=$1 a=$2 loss=$3 src_recovery=${4:-true} sink_recovery=${5:-true}
  recovery=$([ "$src_recovery" = true ] && [ "$sink_recovery" = true ] && echo true || echo false)
  start_sender s "$v" "$a" $live_frames simulate-loss="$loss" simulate-seed=7 recovery="$sink_recovery"
  receive r "$(cat s.port)" "$v" simulate-loss="$loss" simulate-seed=8 recovery="$src_recovery" ||
    fail "the receiving pipeline failed"
  wait "${pids[0]}" || fail "the sending pipeline failed"
  for k in v a; do hashes s.sent.mkv $k > sent.$k; hashes r.mkv $k > recv.$k; done
  [ "$(wc -l < sent.v)" -ge 140 ] || fail "the sender recorded only $(wc -l < sent.v) frames"
  decodes r.mkv || fail "the received file does not decode cleanly"
  if [ "$loss" = 0 ]; then
    is_tail sent.v recv.v || fail "video packets differ from what the sink was given"
    is_tail sent.a recv.a || fail "audio packets differ from what the sink was given"
    [ "$(wc -l < recv.v)" -ge 100 ] || fail "only $(wc -l < recv.v) of $(wc -l < sent.v) frames arrived"
  elif [ "$recovery" = false ]; then
    in_order sent.v recv.v || fail "a video packet is not one the sink was given, in order"
    in_order sent.a recv.a || fail "an audio packet is not one the sink was given, in order"
    # The viewer did not offer recovery or the camera does not answer: nothing is resent.
    grep -q "vidlane-stats" r.recv.log || fail "the source posted no statistics"
    [ "$(stat r.recv.log chunks-recovered)" = 0 ] || fail "chunks were recovered with recovery off"
    [ "$(stat r.recv.log frames-repaired)" = 0 ] || fail "frames were repaired with recovery off"
    [ "$(stat r.recv.log recovery-agreed)" = 0 ] || fail "the source reports recovery agreed"
    [ "$(stat r.recv.log packets-received)" -gt 0 ] || fail "nothing arrived"
  else
    in_order sent.v recv.v || fail "a video packet is not one the sink was given, in order"
    in_order sent.a recv.a || fail "an audio packet is not one the sink was given, in order"
    # Both ends agree to chunk recovery by default: the loss is repaired, and a frame
    # it could not repair in time has a key frame asked for.
    [ "$(stat r.recv.log chunks-recovered)" -gt 0 ] || fail "the injected loss hit no video chunk"
    [ "$(stat r.recv.log frames-repaired)" -gt 0 ] || fail "no video frame was repaired"
    [ "$(stat r.recv.log recovery-agreed)" = 1 ] || fail "the source reports recovery not agreed"
    hit=$(( $(stat r.recv.log video-frames-lost) + $(stat r.recv.log video-frames-incomplete) ))
    [ "$hit" = 0 ] || [ "$(stat r.recv.log key-frame-requests)" -gt 0 ] ||
      fail "no key frame was asked for after $hit frames were lost"
    [ "$(wc -l < recv.v)" -ge 20 ] || fail "only $(wc -l < recv.v) frames arrived: no recovery"
  fi
  echo "$v/$a loss $loss% recovery $recovery: $(wc -l < recv.v) of $(wc -l < sent.v) video and $(wc -l < recv.a) of" \
    "$(wc -l < sent.a) audio packets received, each one the sink was given"
  ;;
viewers)
  start_sender s h264 opus $live_frames max-viewers=2
  port=$(cat s.port)
  receive r1 "$port" h264 & r1=$!
  receive r2 "$port" h264 & r2=$!
  # Both are logged in once each has posted its first statistics.
  for _ in $(seq 100); do
    grep -q vidlane-stats r1.recv.log 2>/dev/null && grep -q vidlane-stats r2.recv.log 2>/dev/null && break
    sleep 0.1
  done
  if receive r3 "$port" h264 login-timeout=3; then fail "a third viewer was served beyond max-viewers=2"; fi
  grep -q "camera is busy: it serves 2 viewers" r3.recv.log || fail "the third viewer was not told the camera is busy"
  wait "$r1" || fail "viewer 1 failed"
  wait "$r2" || fail "viewer 2 failed"
  hashes s.sent.mkv v > sent.v
  for r in r1 r2; do
    hashes $r.mkv v > $r.v
    is_tail sent.v $r.v || fail "$r: video packets differ from what the sink was given"
    [ "$(wc -l < $r.v)" -ge 100 ] || fail "$r: only $(wc -l < $r.v) frames arrived"
  done
  ;;
camera)
  "$ffmpeg" -v error -y -f lavfi -i testsrc=size=320x240:rate=25 \
    -f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 \
    -c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac -b:a 64k -ac 1 src.mp4
  timeout 60 "$camera" --listen 127.0.0.1 --port 0 --port-file port --once --password-file pass \
    -f src.mp4 > camera.log 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s port ] && break; sleep 0.1; done
  [ -s port ] || fail "the camera did not start listening"
  receive r "$(cat port)" h264 || fail "the receiving pipeline failed"
  wait "${pids[0]}" || fail "the camera failed"
  for k in v a; do
    hashes src.mp4 $k > src.$k
    hashes r.mkv $k > r.$k
    cmp -s src.$k r.$k || fail "$k packets differ from the camera's clip"
  done
  ;;
camera_live)
  timeout 60 "$camera" --listen 127.0.0.1 --port 0 --port-file port --once --password-file pass \
    --duration 3 --width 320 --height 240 > camera.log 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -s port ] && break; sleep 0.1; done
  [ -s port ] || fail "the camera did not start listening"
  receive r "$(cat port)" h264 || fail "the receiving pipeline failed"
  wait "${pids[0]}" || fail "the camera failed"
  decodes r.mkv || fail "the file recorded from the live camera does not decode cleanly"
  hashes r.mkv v > r.v
  hashes r.mkv a > r.a
  [ "$(wc -l < r.v)" -ge 60 ] || fail "only $(wc -l < r.v) of 90 frames were recorded"
  [ "$(wc -l < r.a)" -ge 100 ] || fail "only $(wc -l < r.a) of 150 audio frames were recorded"
  ;;
viewer)
  start_sender s "$1" "$2" $live_frames
  timeout 60 "$viewer" --port "$(cat s.port)" --password-file pass -o v.mkv -q > viewer.log 2>&1 ||
    fail "vidlane-viewer failed"
  wait "${pids[0]}" || fail "the sending pipeline failed"
  for k in v a; do
    hashes s.sent.mkv $k > sent.$k
    hashes v.mkv $k > v.$k
    is_tail sent.$k v.$k || fail "$k packets written by vidlane-viewer differ from what the sink was given"
  done
  [ "$(wc -l < v.v)" -ge 100 ] || fail "only $(wc -l < v.v) frames arrived"
  decodes v.mkv || fail "vidlane-viewer's file does not decode cleanly"
  ;;
interrupt)
  start_sender s h264 opus 600
  rc=0
  # --foreground: the signal goes to gst-launch-1.0 once, not also to its process
  # group (a second Ctrl-C ends it at once, without finishing the file).
  timeout --foreground --preserve-status -k 20 -s INT 3 gst-launch-1.0 -e vidlanesrc name=r port="$(cat s.port)" \
    password-file=pass r.video ! queue ! h264parse ! m.video_%u r.audio ! queue ! m.audio_%u \
    matroskamux name=m ! filesink location=r.mkv > r.recv.log 2>&1 || rc=$?
  [ "$rc" -eq 0 ] || fail "the interrupted pipeline ended with status $rc instead of at its EOS"
  decodes r.mkv || fail "the interrupted recording does not decode cleanly"
  hashes r.mkv v > r.v
  [ "$(wc -l < r.v)" -ge 30 ] || fail "the interrupted recording holds only $(wc -l < r.v) frames"
  ;;
refused)
  start_sender s h264 opus 300
  echo wrong-password > wrong
  rc=0
  timeout 30 gst-launch-1.0 vidlanesrc port="$(cat s.port)" password-file=wrong ! fakesink > r.log 2>&1 || rc=$?
  [ "$rc" -ne 0 ] || fail "the pipeline succeeded with a wrong password"
  [ "$rc" -ne 124 ] || fail "the pipeline hung after a refused login"
  grep -q "ERROR: .*refused the login" r.log || fail "no error message about the refused login"
  ;;
encrypted)
  head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n' > secret
  head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n' > other
  printf 'short
' > short
  start_sender s h264 opus $live_frames passphrase-file=secret
  port=$(cat s.port)
  receive r "$port" h264 passphrase-file=secret & good=$!
  # name | source's passphrase option | error expected
  while IFS='|' read -r name opt text; do
    name=${name// /}
    rc=0
    # shellcheck disable=SC2086
    timeout 30 gst-launch-1.0 vidlanesrc port="$port" password-file=pass $opt ! fakesink \
      < /dev/null > "$name.log" 2>&1 || rc=$?
    [ "$rc" -ne 0 ] && [ "$rc" -ne 124 ] || fail "$name: the pipeline ended with $rc, not an error"
    grep -q "ERROR: .*$text" "$name.log" || fail "$name: no error message \"$text\""
  done <<'CASES'
wrong  |passphrase-file=other|refused the session: wrong passphrase
none   |                     |refused the session: the camera encrypts
short  |passphrase-file=short|too short
CASES
  rc=0
  timeout 30 "$viewer" --port "$port" --password-file pass --passphrase-file other -o v.mkv -q \
    > viewer.log 2>&1 || rc=$?
  [ "$rc" = 6 ] || fail "vidlane-viewer with another passphrase exited with $rc, not 6"
  wait "$good" || fail "the receiving pipeline with the passphrase failed"
  wait "${pids[0]}" || fail "the sending pipeline failed"
  for k in v a; do
    hashes s.sent.mkv $k > sent.$k
    hashes r.mkv $k > r.$k
    is_tail sent.$k r.$k || fail "$k packets differ from what the sink was given"
  done
  [ "$(wc -l < r.v)" -ge 100 ] || fail "only $(wc -l < r.v) frames arrived"
  for pw in "$(cat secret)" "$(cat other)"; do
    ! grep -lF -- "$pw" ./*.log || fail "a passphrase appears in the output above"
  done
  ;;
unencrypted)
  head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n' > secret
  while IFS='|' read -r name pipeline; do
    name=${name// /}
    rc=0
    # shellcheck disable=SC2086
    timeout 30 gst-launch-1.0 $pipeline < /dev/null > "$name.log" 2>&1 || rc=$?
    [ "$rc" -ne 0 ] && [ "$rc" -ne 124 ] || fail "$name: the pipeline ended with $rc, not an error"
    grep -q "ERROR: .*the transport is built without encryption" "$name.log" ||
      fail "$name: no error message about the transport built without encryption"
  done <<'CASES'
sink  |videotestsrc num-buffers=1 ! x264enc ! vidlanesink password-file=pass passphrase-file=secret
source|vidlanesrc port=9 password-file=pass passphrase-file=secret ! fakesink
CASES
  ;;
gone)
  # Without timeout(1) in between, so that the kill reaches the pipeline itself.
  gst-launch-1.0 videotestsrc is-live=true ! video/x-raw,format=I420,width=320,height=240 \
    ! x264enc tune=zerolatency speed-preset=ultrafast ! vidlanesink name=s password-file=pass \
    -v > s.send.log 2>&1 &
  sender=$!
  pids+=($sender)
  for _ in $(seq 100); do grep -q 'bound-port = [1-9]' s.send.log && break; sleep 0.1; done
  port=$(sed -n 's/.*bound-port = \([0-9]*\).*/\1/p' s.send.log | head -1)
  [ -n "$port" ] || fail "the sink did not start listening"
  timeout 30 gst-launch-1.0 vidlanesrc port="$port" password-file=pass ! fakesink > r.log 2>&1 &
  receiver=$!
  for _ in $(seq 100); do grep -q 'viewers = \|PLAYING' r.log && break; sleep 0.1; done
  sleep 1
  kill -9 "$sender"
  rc=0
  wait "$receiver" || rc=$?
  [ "$rc" -ne 0 ] || fail "the pipeline ended without an error when the camera went away"
  [ "$rc" -ne 124 ] || fail "the pipeline hung when the camera went away"
  grep -q "ERROR: .*The camera \(stopped answering\|closed the channel\)" r.log ||
    fail "no error message about the camera going away"
  ;;
refused_load)
  rounds=$1 copies=$2
  head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n' > secret
  head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n' > other
  echo wrong-password > wrong
  # Three cameras: one that encrypts, one plain, and one that serves a single viewer,
  # held by a viewer of its own, so that every other login to it is turned away as
  # busy. The busy cases have that camera to themselves: logins in progress count
  # towards a camera's sessions, and one with too many closes a new one unanswered.
  # name | sink's options
  cameras=$(printf '%s\n' "enc|passphrase-file=secret" "plain|" "full|max-viewers=1")
  while IFS='|' read -r name props; do
    # shellcheck disable=SC2086
    timeout 300 gst-launch-1.0 -v videotestsrc is-live=true ! video/x-raw,width=160,height=120 \
      ! x264enc tune=zerolatency speed-preset=ultrafast ! vidlanesink name=s password-file=pass \
      $props > $name.send.log 2>&1 &
    pids+=($!)
  done <<< "$cameras"
  while IFS='|' read -r name _; do
    for _ in $(seq 100); do grep -q 'bound-port = [1-9]' $name.send.log && break; sleep 0.1; done
    sed -n 's/.*bound-port = \([0-9]*\).*/\1/p' $name.send.log | head -1 > $name.port
    [ -s $name.port ] || fail "$name: the sink did not start listening"
  done <<< "$cameras"
  timeout 300 gst-launch-1.0 -m vidlanesrc port="$(cat full.port)" password-file=pass ! fakesink \
    > holder.log 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do grep -q vidlane-stats holder.log && break; sleep 0.1; done
  grep -q vidlane-stats holder.log || fail "the viewer holding the full camera did not log in"
  # The refusals race the application's start: the pipelines and the busy loops share
  # two CPUs, so that the main thread of gst-launch-1.0 is often preempted between its
  # state change and its bus loop. Bounded by time, and ended with the test.
  cpus=$(awk '/^Cpus_allowed_list/ {
      n = split($2, part, ","); m = 0
      for (i = 1; i <= n; i++) { split(part[i], r, "-"); if (r[2] == "") r[2] = r[1]
        for (c = r[1]; c <= r[2]; c++) cpu[m++] = c }
      print (m > 1 ? cpu[m - 2] "," cpu[m - 1] : cpu[0]) }' /proc/self/status)
  for _ in 1 2 3 4; do timeout 200 taskset -c "$cpus" sh -c 'while :; do :; done' & done
  # name | camera | source's options | error expected | the state change to PAUSED fails
  # (a busy camera says so once logged in: its error comes in PLAYING)
  cases=$(cat <<'CASES'
nothing         |none |                      |Cannot reach the camera                         |yes
wrong_passphrase|enc  |passphrase-file=other |refused the session: wrong passphrase           |yes
no_passphrase   |enc  |                      |refused the session: the camera encrypts        |yes
passphrase_only |plain|passphrase-file=secret|refused the session: the camera does not encrypt|yes
wrong_password  |plain|password-file=wrong   |refused the login: wrong account or password    |yes
busy            |full |                      |camera is busy: it serves 1 viewers             |no
CASES
)
  # Nothing answers on the discard port.
  echo 9 > none.port
  for round in $(seq "$rounds"); do
    runs=() waits=()
    while IFS='|' read -r name camera opt text fails; do
      name=${name// /} camera=${camera// /} text=${text%"${text##*[! ]}"}
      for copy in $(seq "$copies"); do
        # Not *.log: fail() shows the cameras' logs, and the failed run's alone.
        log=$name.$round.$copy.out
        # The password-file given last wins.
        # shellcheck disable=SC2086
        ( rc=0
          timeout 30 taskset -c "$cpus" gst-launch-1.0 vidlanesrc port="$(cat $camera.port)" \
            password-file=pass $opt ! fakesink < /dev/null > "$log" 2>&1 || rc=$?
          echo "$rc" > "$log.rc" ) &
        waits+=($!)
        runs+=("$name|$log|$text|$fails")
      done
    done <<< "$cases"
    for p in "${waits[@]}"; do wait "$p"; done
    for r in "${runs[@]}"; do
      IFS='|' read -r name log text fails <<< "$r"
      rc=$(cat "$log.rc")
      why=
      if [ "$rc" = 124 ]; then why="the pipeline hung after the refusal"
      elif [ "$rc" = 0 ]; then why="the pipeline ended without an error"
      elif ! grep -q "ERROR: .*$text" "$log"; then why="no error message \"$text\""
      elif [ "$fails" = yes ] && ! grep -q "Failed to set pipeline to PAUSED" "$log"; then
        why="the state change to PAUSED did not fail"
      fi
      [ -z "$why" ] || { echo "--- $log" >&2; cat "$log" >&2; fail "$name, round $round: $why"; }
    done
  done
  echo "$rounds rounds of $copies copies of $(wc -l <<< "$cases") refused cases: each ended in its error"
  ;;
*)
  fail "unknown case $case_name"
  ;;
esac
echo PASS
