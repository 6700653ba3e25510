#!/usr/bin/env bash
# Screen streaming on a private headless GNOME Wayland session (own session
# bus, PipeWire, WirePlumber, mutter --headless with one 1920 x 1080 virtual
# monitor), with moving content from the tests' Wayland client (a bouncing
# box redrawn every frame).
#
# Side by side at equal settings (H.264, 1280 wide, 30 frames a second,
# veryfast, zero latency, 2 encoder threads, 8 Mbit/s, pointer embedded):
#   - corvane-helper (GNOME Wayland back end: Mutter screen cast over
#     PipeWire, our conversion, libx264) streaming to corvane-phone over TLS:
#     frames a second received, helper CPU ms a frame, frame interval p50/p99;
#   - gst-launch-1.0 pipewiresrc ! videoconvert ! videoscale ! x264enc on a
#     screen cast of the same monitor: frames a second, CPU ms a frame;
#   - the compositor's CPU a second during each run;
#   - the helper's CPU on a still screen against the moving one.
#
# Usage: bench/gnome_wayland_stream_bench.sh [BUILD_DIR]  (default build-rel,
# Release with -DCORVANE_BENCH=ON; targets corvane-helper corvane-phone
# mutter_cast_bench wayland_test_client (tests on)).
# Environment: RUN_SECONDS (default 10).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build-rel}"
helper="$build/src/corvane-helper"
phone="$build/tools/phone/corvane-phone"
caster="$build/bench/mutter_cast_bench"
client="${WAYLAND_CLIENT:-$build/tests/wayland_test_client}"
seconds="${RUN_SECONDS:-10}"
for tool in "$helper" "$phone" "$caster" "$client"; do
  [ -x "$tool" ] || { echo "gnome_wayland_stream_bench: build $tool first" >&2; exit 2; }
done
for tool in mutter pipewire wireplumber dbus-daemon gst-launch-1.0 python3; do
  command -v "$tool" >/dev/null || { echo "gnome_wayland_stream_bench: $tool is needed" >&2; exit 2; }
done

work="$(mktemp -d)"
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home" GSETTINGS_BACKEND=memory
export XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY=wayland-0 DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus"
unset DISPLAY
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
mkdir -p "$HOME"
dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$work/bus" ] && break; sleep 0.1; done
pipewire >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.1; done
wireplumber >/dev/null 2>&1 &
pids+=($!)
mutter --headless --wayland --no-x11 --virtual-monitor 1920x1080 >"$work/mutter.log" 2>&1 &
mutter_pid=$!
pids+=($mutter_pid)
for _ in $(seq 200); do [ -S "$XDG_RUNTIME_DIR/wayland-0" ] && break; sleep 0.1; done
sleep 1
"$client" 3060a0 "$work/client.log" animate >/dev/null 2>&1 &
client_pid=$!
pids+=($client_pid)
for _ in $(seq 100); do grep -q '^ready' "$work/client.log" 2>/dev/null && break; sleep 0.1; done

cpu_of() { awk '{ print ($14 + $15) / 100 }' "/proc/$1/stat"; }

printf 'Headless GNOME Wayland (mutter %s), 1920x1080, %s s a run, %s CPUs\n\n' \
  "$(mutter --version | head -n1 | awk '{print $2}')" "$seconds" "$(nproc)"

# The helper, found by itself, streaming to the phone.
mkdir -p "$work/helper-home"
HOME="$work/helper-home" XDG_DATA_HOME="$work/helper-home/data" XDG_CONFIG_HOME="$work/helper-home/config" \
  "$helper" >"$work/helper.out" 2>/dev/null &
helper_pid=$!
pids+=($helper_pid)
for _ in $(seq 100); do grep -q '^Pairing URL: ' "$work/helper.out" && break; sleep 0.1; done
grep '^Desktop: ' "$work/helper.out"
url=$(grep '^Pairing URL: ' "$work/helper.out" | head -n1 | sed 's/^Pairing URL: //')

helper_run() {
  local h0 m0 h1 m1 summary
  h0=$(cpu_of "$helper_pid"); m0=$(cpu_of "$mutter_pid")
  summary=$("$phone" --url "$url" --host 127.0.0.1 record --codec h264 --max-width 1280 --fps 30 \
    --bitrate 8000 --seconds "$seconds" --out "$work/helper.h264")
  h1=$(cpu_of "$helper_pid"); m1=$(cpu_of "$mutter_pid")
  python3 - "$summary" "$h0" "$h1" "$m0" "$m1" "$seconds" "$1" <<'PY'
import json, sys
s = json.loads(sys.argv[1]); h0, h1, m0, m1, secs = map(float, sys.argv[2:7]); label = sys.argv[7]
if not s.get('frames'): print(label, 'no frames:', sys.argv[1]); sys.exit(0)
frames = max(s['frames'], 1)
print('%-28s %5.1f fps  helper %6.2f CPU ms/frame (%.3f CPU s/s)  interval p50 %5.1f p99 %5.1f ms  mutter %.3f CPU s/s'
      % (label, s['meanFps'], (h1 - h0) * 1000 / frames, (h1 - h0) / secs, s['frameIntervalP50Ms'],
         s['frameIntervalP99Ms'], (m1 - m0) / secs))
PY
}
helper_run "helper -> phone, moving:"

# The peer: gstreamer on a screen cast of the same monitor.
coproc CAST { "$caster"; }
read -r node <&"${CAST[0]}"
m0=$(cpu_of "$mutter_pid")
/usr/bin/time -f '%e %U %S' -o "$work/gst.time" timeout -s INT "$seconds" gst-launch-1.0 -q -e \
  pipewiresrc path="$node" always-copy=true ! videoconvert ! videoscale ! video/x-raw,width=1280,height=720 \
  ! videorate ! video/x-raw,framerate=30/1 \
  ! x264enc speed-preset=veryfast tune=zerolatency threads=2 bitrate=8000 key-int-max=90 \
  ! matroskamux ! filesink location="$work/gst.mkv" >/dev/null 2>&1 || true
m1=$(cpu_of "$mutter_pid")
exec {CAST[1]}>&-
gst_frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
  -of csv=p=0 "$work/gst.mkv" 2>/dev/null || echo 0)
read -r _ user sys < <(tail -n1 "$work/gst.time")
python3 - "$gst_frames" "$user" "$sys" "$seconds" "$m0" "$m1" <<'PY'
import sys
f, u, s, secs, m0, m1 = map(float, sys.argv[1:])
print('%-28s %5.1f fps  gst    %6.2f CPU ms/frame (%.3f CPU s/s)                               mutter %.3f CPU s/s'
      % ('gst pipewiresrc ! x264enc:', f / secs, (u + s) * 1000 / max(f, 1), (u + s) / secs, (m1 - m0) / secs))
PY

# A still screen: the compositor sends no buffer, the helper reads nothing.
kill "$client_pid"
"$client" 3060a0 "$work/client-still.log" >/dev/null 2>&1 &
pids+=($!)
sleep 1
helper_run "helper -> phone, still:"
