#!/usr/bin/env bash
# Screen streaming on a private headless GNOME Wayland session (own session
# bus, PipeWire, WirePlumber, mutter --headless with one 1920 x 1080 virtual
# monitor), with moving content from the tests' Wayland client (a bouncing
# box redrawn every frame), then a still screen (the same client without the
# box).
#
# Side by side at equal settings (H.264, 1280 wide, at most 30 frames a
# second, veryfast, zero latency, 2 encoder threads, 8 Mbit/s, pointer
# embedded by the compositor):
#   - our pipeline: the real ScreenStreamer with the GNOME Wayland capture
#     (Mutter screen cast over PipeWire, our conversion, libx264), packets to
#     an infinitely fast channel (stream_pipeline_bench --wayland-pipeline):
#     frames a second, CPU ms a frame, capture-to-packet latency p50/p99
#     (from the buffer's arrival from PipeWire to the encoded packet);
#   - gst-launch-1.0 pipewiresrc ! video/x-raw,max-framerate=30/1 !
#     videoconvert ! videoscale ! videorate ! x264enc on a screen cast of the
#     same monitor: frames a second encoded and, of those, new pictures
#     (videorate repeats the last picture to keep 30 a second; without the
#     max-framerate the compositor sends pipewiresrc about one picture a
#     second), CPU ms a frame, latency p50/p99 from pipewiresrc to the sink
#     (GStreamer's latency tracer, which samples some of the frames);
#   - corvane-helper streaming to corvane-phone over TLS: frames a second
#     received, helper CPU ms a frame, frame interval p50/p99;
#   - for each: the compositor's CPU a second and how often it found no free
#     buffer to record into ("Couldn't dequeue a buffer" in its log);
#   - the still screen's CPU a second for the same three.
#
# Usage: bench/gnome_wayland_stream_bench.sh [BUILD_DIR]  (default build-rel,
# Release with -DCORVANE_BENCH=ON; targets corvane-helper corvane-phone
# mutter_cast_bench stream_pipeline_bench wayland_test_client (tests on)).
# Environment: RUN_SECONDS (default 10).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build-rel}"
helper="$build/src/corvane-helper"
phone="$build/tools/phone/corvane-phone"
caster="$build/bench/mutter_cast_bench"
pipeline="$build/bench/stream_pipeline_bench"
client="${WAYLAND_CLIENT:-$build/tests/wayland_test_client}"
seconds="${RUN_SECONDS:-10}"
for tool in "$helper" "$phone" "$caster" "$pipeline" "$client"; do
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
# Times the compositor had no free buffer to record a frame into.
starved() { grep -c "Couldn't dequeue a buffer" "$work/mutter.log" || true; }

printf 'Headless GNOME Wayland (mutter %s), 1920x1080, %s s a run, %s CPUs, load %s\n\n' \
  "$(mutter --version | head -n1 | awk '{print $2}')" "$seconds" "$(nproc)" "$(cut -d' ' -f1-3 /proc/loadavg)"

# Our capture -> encode -> packet pipeline in one process.
pipeline_run() {
  local m0 m1 s0 s1 out pid
  # The compositor's CPU from the end of the pipeline's two-second warm-up,
  # when it measures too, to its exit.
  "$pipeline" --wayland-pipeline 1280 30 "$seconds" >"$work/pipeline.out" 2>"$work/pipeline.err" &
  pid=$!
  sleep 2
  m0=$(cpu_of "$mutter_pid"); s0=$(starved)
  wait "$pid" || { cat "$work/pipeline.err" >&2; return 0; }
  m1=$(cpu_of "$mutter_pid"); s1=$(starved)
  out=$(cat "$work/pipeline.out")
  python3 - "$out" "$m0" "$m1" "$s0" "$s1" "$1" <<'PY'
import json, sys
p = json.loads(sys.argv[1]); m0, m1 = map(float, sys.argv[2:4]); s0, s1 = map(int, sys.argv[4:6]); label = sys.argv[6]
secs = p['seconds']
print('%-24s %5.1f fps  %6.2f CPU ms/frame  %.3f CPU s/s  latency p50 %5.1f p99 %5.1f ms  mutter %.3f CPU s/s, %d starved'
      % (label, p['packetsPerSecond'], p['cpuPerFrameMs'], p['cpuPerSecond'], p['latencyP50Ms'], p['latencyP99Ms'],
         (m1 - m0) / secs, s1 - s0))
PY
}

# The peer: gstreamer on a screen cast of the same monitor.
gst_run() {
  local m0 m1 s0 s1 node
  coproc CAST { "$caster"; }
  read -r node <&"${CAST[0]}"
  rm -f "$work/gst.trace"
  m0=$(cpu_of "$mutter_pid"); s0=$(starved)
  GST_TRACERS=latency GST_DEBUG=GST_TRACER:7 GST_DEBUG_FILE="$work/gst.trace" \
    /usr/bin/time -f '%e %U %S' -o "$work/gst.time" timeout -s INT "$seconds" gst-launch-1.0 -v -e \
    pipewiresrc path="$node" always-copy=true ! video/x-raw,max-framerate=30/1 \
    ! videoconvert ! videoscale ! video/x-raw,width=1280,height=720 ! videorate silent=false ! video/x-raw,framerate=30/1 \
    ! x264enc speed-preset=veryfast tune=zerolatency threads=2 bitrate=8000 key-int-max=90 \
    ! matroskamux ! filesink location="$work/gst.mkv" >"$work/gst.out" 2>&1 || true
  m1=$(cpu_of "$mutter_pid"); s1=$(starved)
  exec {CAST[1]}>&-
  wait "$CAST_PID" 2>/dev/null || true
  local frames repeats user sys
  frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
    -of csv=p=0 "$work/gst.mkv" 2>/dev/null || echo 0)
  repeats=$(grep -o 'videorate0: duplicate = [0-9]*' "$work/gst.out" | tail -n1 | awk '{print $NF}' || true)
  read -r _ user sys < <(tail -n1 "$work/gst.time")
  python3 - "${frames:-0}" "$user" "$sys" "$seconds" "$m0" "$m1" "$s0" "$s1" "$work/gst.trace" "$1" "${repeats:-0}" <<'PY'
import re, sys
f, u, s, secs, m0, m1 = map(float, sys.argv[1:7]); s0, s1 = map(int, sys.argv[7:9]); label = sys.argv[10]
repeats = int(sys.argv[11])
lat = []
for line in open(sys.argv[9], errors='replace'):
    m = re.search(r'latency, .*time=\(guint64\)(\d+)', line)
    if m: lat.append(int(m.group(1)) / 1e6)
lat.sort()
def pct(p):
    if not lat: return 0.0
    r = p * (len(lat) - 1); lo = int(r); hi = min(lo + 1, len(lat) - 1)
    return lat[lo] + (lat[hi] - lat[lo]) * (r - lo)
print('%-24s %5.1f fps  %6.2f CPU ms/frame  %.3f CPU s/s  latency p50 %5.1f p99 %5.1f ms  mutter %.3f CPU s/s, %d starved'
      % (label, f / secs, (u + s) * 1000 / max(f, 1), (u + s) / secs, pct(0.5), pct(0.99), (m1 - m0) / secs, s1 - s0))
print('%-24s %5.1f new pictures a second (%d of %d frames repeated), latency from %d samples'
      % ('', (f - repeats) / secs, repeats, f, len(lat)))
PY
}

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
  local h0 m0 h1 m1 s0 s1 summary
  h0=$(cpu_of "$helper_pid"); m0=$(cpu_of "$mutter_pid"); s0=$(starved)
  summary=$("$phone" --url "$url" --host 127.0.0.1 record --codec h264 --max-width 1280 --fps 30 \
    --bitrate 8000 --seconds "$seconds" --out "$work/helper.h264")
  h1=$(cpu_of "$helper_pid"); m1=$(cpu_of "$mutter_pid"); s1=$(starved)
  python3 - "$summary" "$h0" "$h1" "$m0" "$m1" "$seconds" "$s0" "$s1" "$1" <<'PY'
import json, sys
s = json.loads(sys.argv[1]); h0, h1, m0, m1, secs = map(float, sys.argv[2:7]); s0, s1 = map(int, sys.argv[7:9])
label = sys.argv[9]
frames = s.get('frames', 0)
print('%-24s %5.1f fps  %6.2f CPU ms/frame  %.3f CPU s/s  interval p50 %5.1f p99 %5.1f ms  mutter %.3f CPU s/s, %d starved'
      % (label, s.get('meanFps', 0), (h1 - h0) * 1000 / max(frames, 1), (h1 - h0) / secs,
         s.get('frameIntervalP50Ms', 0), s.get('frameIntervalP99Ms', 0), (m1 - m0) / secs, s1 - s0))
PY
}

echo "Moving screen:"
pipeline_run "pipeline (ours):"
gst_run "gst pipewiresrc:" moving
helper_run "helper -> phone:"

# A still screen: the compositor sends no buffer, nothing is read.
kill "$client_pid"
"$client" 3060a0 "$work/client-still.log" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q '^ready' "$work/client-still.log" 2>/dev/null && break; sleep 0.1; done
# The compositor settles (a window's fade-in, the casts that ended) before
# the still screen is measured.
for _ in $(seq 30); do
  m0=$(cpu_of "$mutter_pid"); sleep 1; m1=$(cpu_of "$mutter_pid")
  [ "$(echo "$m1 - $m0 < 0.05" | bc -l)" = 1 ] && break
done
echo
echo "Still screen:"
m0=$(cpu_of "$mutter_pid"); sleep 3; m1=$(cpu_of "$mutter_pid")
printf '%-24s mutter %.3f CPU s/s\n' "no cast:" "$(echo "($m1 - $m0) / 3" | bc -l)"
pipeline_run "pipeline (ours):"
gst_run "gst pipewiresrc:" still
helper_run "helper -> phone:"
