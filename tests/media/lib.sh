# Helpers the media tests share. Set camera, viewer, ffmpeg, ffprobe before sourcing.
work=$(mktemp -d)
pids=()
cleanup() {
  # Only jobs still running: the number of one already waited for may belong to
  # another process by now (a test of a parallel run, say).
  local p
  for p in $(jobs -pr); do
    kill "$p" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  if [ -n "${KEEP_WORK:-}" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
cd "$work"
head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n' | head -c 15 > pass

# Payload hashes of one stream (v or a), one per packet (field 6 of framemd5).
# Nothing for a stream the file does not have.
hashes() {
  [ -n "$("$ffprobe" -v error -select_streams "$2" -show_entries stream=index -of csv=p=0 "$1")" ] || return 0
  "$ffmpeg" -v error -i "$1" -map "0:$2:0" -c copy -f framemd5 - | grep -v '^#' | awk -F', *' '{print $6}'
}
# Presentation times of one stream in file order, in milliseconds.
times_ms() {
  "$ffprobe" -v error -select_streams "$2" -show_entries packet=pts_time -of csv=p=0 "$1" |
    { grep -E '^-?[0-9]' || true; } | awk -F, '{ printf "%d\n", ($1 < 0 ? $1 * 1000 - 0.5 : $1 * 1000 + 0.5) }'
}
# Every line of $2 appears in $1, in the same order.
in_order() { awk 'BEGIN { n = 0; i = 0 } NR==FNR { src[n++] = $0; next } { while (i < n && src[i] != $0) i++; if (i == n) bad++; else i++ } END { exit (bad ? 1 : 0) }' "$1" "$2"; }
# Every line of $2 appears somewhere in $1.
all_in() { awk 'NR==FNR { src[$0] = 1; next } !($0 in src) { bad++ } END { exit (bad ? 1 : 0) }' "$1" "$2"; }
json() { sed -n "s/.*\"$2\": \([-0-9.a-z]*\).*/\1/p" "$1" | head -1; }
# Waits up to $2 tenths of a second for file $1 to exist and be non-empty.
wait_file() { for _ in $(seq "$2"); do [ -s "$1" ] && return 0; sleep 0.1; done; return 1; }
# Waits up to $3 tenths of a second for $1 to contain $2.
wait_text() { for _ in $(seq "$3"); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done; return 1; }
# start_camera NAME ARGS...: a camera in the background on a free port, port in NAME.port;
# it listens on $listen (loopback by default).
start_camera() {
  local name=$1; shift
  rm -f "$name.port"
  "$camera" --listen "${listen:-127.0.0.1}" --port-file "$name.port" --password-file pass "$@" \
    > "$name.camera.log" 2>&1 &
  camera_pid=$!
  pids+=("$camera_pid")
  wait_file "$name.port" 100 || { cat "$name.camera.log"; fail "$name: the camera did not start listening"; }
}
# decodes FILE: the file decodes without a single error.
decodes() {
  local errors
  errors=$("$ffmpeg" -v error -xerror -i "$1" -f null - 2>&1) || fail "$1 does not decode: $errors"
  [ -z "$errors" ] || fail "$1: decoding reported errors: $errors"
}
