#!/usr/bin/env bash
# What a user sees of the text focus, the presenter remote and the laser from
# `corvane-phone session`, against the real helper on a private Xvfb with a
# private session bus (and so its own accessibility bus) and the tests' GTK
# window. Prints the phone's readable text-focus lines, the replies, and
# whether the laser's red dot is in a streamed frame and absent from a
# snapshot.
#
#   tests/manual/context_session.sh [build directory]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../../build/test}
helper=$build/src/corvane-helper
phone=$build/tools/phone/corvane-phone
gtkwindow=$build/tests/gtk_text_window
for program in "$helper" "$phone" "$gtkwindow"; do
  [ -x "$program" ] || { echo "build $(basename "$program") first" >&2; exit 1; }
done

work=$(mktemp -d /tmp/corvane-context-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] && echo "kept $work" || rm -rf "$work"
}
trap cleanup EXIT

exec 3<> <(:)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
read -r -t 30 number <&3
export DISPLAY=:$number HOME=$work XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data GSETTINGS_BACKEND=memory
dbus-daemon --session --nofork --print-address=4 4>"$work/bus" 2>/dev/null &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/bus" ] && break; sleep 0.05; done
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus")

mkfifo "$work/gtk-in"
"$gtkwindow" <"$work/gtk-in" >"$work/gtk-out" 2>/dev/null &
pids+=($!)
exec 5>"$work/gtk-in"
for _ in $(seq 1 200); do grep -q '^entry' "$work/gtk-out" 2>/dev/null && break; sleep 0.05; done
read -r _ ex ey ew eh < <(grep '^entry' "$work/gtk-out")

"$helper" >"$work/helper-out" 2>"$work/helper-err" &
pids+=($!)
for _ in $(seq 1 200); do grep -q '^Pairing URL: ' "$work/helper-out" 2>/dev/null && break; sleep 0.1; done
url=$(grep -m1 '^Pairing URL: ' "$work/helper-out" | sed 's/^Pairing URL: //')

xdotool mousemove $((ex + ew / 2)) $((ey + eh / 2))
{
  sleep 2
  echo "focus button" >&5; sleep 0.5
  echo "focus entry" >&5; sleep 1
  echo "/click"; sleep 1
  echo "/click"; sleep 1
  echo "focus view" >&5; sleep 1
  echo "/presenter next"; sleep 0.5
  echo "/laser 0.5 0.5"; sleep 0.3
  echo '{"requestSnapshot":{"maxWidth":1280}}'; sleep 2
} | "$phone" --url "$url" --host 127.0.0.1 session --name Probe --linger 1 >"$work/phone-out" 2>"$work/phone-err" &
session=$!
sleep 6
"$phone" --url "$url" --host 127.0.0.1 record --codec jpeg --seconds 2.5 --out "$work/frames" >/dev/null 2>&1 || true
wait "$session" || true

echo "== the phone's text-focus lines"
grep '^text focus' "$work/phone-err" || true
echo "== presenter reply"
grep '"presenterState"' "$work/phone-out" || true

red_share() {  # share of laser-red pixels in an image file
  ffmpeg -loglevel error -i "$1" -f rawvideo -pix_fmt rgb24 - | python3 -c '
import sys
d = sys.stdin.buffer.read()
red = sum(1 for i in range(0, len(d), 3) if d[i] > 200 and d[i+1] < 110 and d[i+2] < 120)
print(red)'
}
echo "== red pixels in each streamed frame"
for frame in "$work/frames"/*; do [ -f "$frame" ] && echo "$(basename "$frame"): $(red_share "$frame")"; done
grep '"snapshot"' "$work/phone-out" | head -n1 | python3 -c '
import base64, json, sys
line = sys.stdin.readline()
if line:
    open(sys.argv[1], "wb").write(base64.b64decode(json.loads(line)["snapshot"]["_0"]))' "$work/snapshot.jpg"
[ -s "$work/snapshot.jpg" ] && echo "== red pixels in the snapshot: $(red_share "$work/snapshot.jpg")"
echo "== helper status lines"
grep -i 'text' "$work/helper-out" | tail -n3 || true
