#!/usr/bin/env bash
# Camera and viewer with --passphrase-file: with the same passphrase the viewer's file
# holds the source's packets byte-identical; a wrong passphrase, a pairing where one
# end encrypts and the other does not, and unusable passphrase files end the viewer
# at once with their exit code and message, and the camera logs the refusals. The
# passphrases never appear in anything the programs print or write. A camera that
# listens beyond loopback without a passphrase warns once; one on loopback does not.
# Usage: encryption_test.sh CAMERA VIEWER FFMPEG FFPROBE
set -euo pipefail
camera=$1 viewer=$2 ffmpeg=$3 ffprobe=$4
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

# The camera's file ends with a newline and the viewer's does not: the same passphrase.
head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n' > secret.bare
{ cat secret.bare; echo; } > secret
head -c 18 /dev/urandom | od -An -tx1 | tr -d ' \n' > other
printf 'short\n' > short
"$ffmpeg" -v error -y -f lavfi -i testsrc=size=320x240:rate=25 \
  -f lavfi -i sine=frequency=440:sample_rate=48000 -t 1.5 \
  -c:v libx264 -bf 0 -g 10 -pix_fmt yuv420p -c:a aac -b:a 64k -ac 1 src.mp4
hashes src.mp4 v > src.v
hashes src.mp4 a > src.a

for f in short nofile; do
  rc=0
  timeout 30 "$camera" --password-file pass --passphrase-file "$f" --port-file "bad_$f.port" \
    > "bad_$f.camera.log" 2>&1 || rc=$?
  [ "$rc" = 2 ] || { cat "bad_$f.camera.log"; fail "camera with passphrase file $f: exit code $rc, not 2"; }
  grep -qE "too short|cannot read the passphrase file nofile" "bad_$f.camera.log" || { cat "bad_$f.camera.log"; fail "camera with passphrase file $f: no clear message"; }
  [ ! -e "bad_$f.port" ] || fail "camera with passphrase file $f listened"
done

# The encrypted camera plays the clip once, to the first viewer that logs in.
listen=:: start_camera enc -f src.mp4 --passphrase-file secret
enc_port=$(cat enc.port)
enc_pid=$camera_pid
listen=0.0.0.0 start_camera plain --loop -f src.mp4
plain_port=$(cat plain.port)
listen=127.0.0.1 start_camera local --loop -f src.mp4

# name | port | viewer's passphrase option | exit code | message on the viewer
while IFS='|' read -r name port opt code text; do
  name=${name// /} port=${port// /}
  [ -n "$name" ] || continue
  rc=0
  # shellcheck disable=SC2086
  timeout 30 "$viewer" --port "${!port}" --password-file pass $opt -o "$name.mkv" -q \
    < /dev/null > "$name.log" 2>&1 || rc=$?
  [ "$rc" = "$code" ] || { cat "$name.log"; fail "$name: exit code $rc, not $code"; }
  grep -qF "$text" "$name.log" || { cat "$name.log"; fail "$name: no \"$text\" in the viewer's output"; }
  [ ! -e "$name.mkv" ] || fail "$name: a file was written"
done <<'CASES'
wrong      |enc_port  |--passphrase-file other |6|wrong passphrase
missing    |enc_port  |                        |6|the camera encrypts its sessions
mixed      |plain_port|--passphrase-file secret|6|the camera does not encrypt
too_short  |enc_port  |--passphrase-file short |2|is too short
unreadable |enc_port  |--passphrase-file nofile|2|cannot read the passphrase file nofile
CASES

wait_text enc.camera.log "refused a viewer: it does not encrypt" 50 || { cat enc.camera.log; fail "the camera did not log the viewer without a passphrase"; }
grep -q "refused a viewer: it uses another passphrase" enc.camera.log || { cat enc.camera.log; fail "the camera did not log the wrong passphrase"; }
wait_text plain.camera.log "refused a viewer: it encrypts and this camera does not" 50 || { cat plain.camera.log; fail "the plain camera did not log the encrypting viewer"; }

timeout 60 "$viewer" --port "$enc_port" --password-file pass --passphrase-file secret.bare \
  -o good.mkv --stats-json good.json -q > good.log 2>&1 || { cat good.log enc.camera.log; fail "the viewer with the camera's passphrase failed"; }
hashes good.mkv v > good.v
hashes good.mkv a > good.a
cmp -s src.v good.v || fail "video packets differ from the source's ($(wc -l < good.v) of $(wc -l < src.v))"
cmp -s src.a good.a || fail "audio packets differ from the source's ($(wc -l < good.a) of $(wc -l < src.a))"
wait "$enc_pid" || fail "the encrypted camera did not end cleanly"

# Camera warnings: once beyond loopback without a passphrase, never otherwise.
[ "$(grep -c "without --passphrase-file" plain.camera.log)" = 1 ] || { cat plain.camera.log; fail "the camera on 0.0.0.0 without a passphrase did not warn exactly once"; }
! grep -q "without --passphrase-file" enc.camera.log || fail "the encrypting camera warned"
! grep -q "without --passphrase-file" local.camera.log || fail "the camera on loopback warned"

for pw in "$(cat secret.bare)" "$(cat other)"; do
  ! grep -rlF -- "$pw" ./*.log ./*.json || fail "a passphrase appears in the output above"
done
echo "encryption: $(wc -l < good.v) video and $(wc -l < good.a) audio packets byte-identical over an encrypted session; refusals reported"
echo PASS
