#!/usr/bin/env bash
# Screen streaming benchmark on a private Xvfb (1920 x 1080) with moving
# content drawn by stream_pipeline_bench --animate (a textured picture
# scrolling 4 pixels a frame at 60 Hz and a bouncing box).
#
# Measures, for H.264 at 1280 and 1920 wide, 30 and 60 frames a second:
#   - our capture -> encode -> packet pipeline (the real ScreenStreamer with
#     the X11 capture and libx264 back ends, channel infinitely fast) against
#     ffmpeg -f x11grab ... -c:v libx264 -preset P -tune zerolatency -f null -
#     at equal settings (preset, 2 encoder threads, pointer drawn, 8 Mbit/s with a 24 Mbit/s
#     VBV): sustained frames a second and CPU seconds a frame, as ratios;
#   - the encoder alone on frames recorded from the same screen (the limit):
#     our CPU overhead as a ratio;
#   - capture-to-packet latency p50/p99 against the encoder's own time a frame;
#   - the CPU of a still screen against a moving one;
#   - peak RSS of corvane-helper streaming to corvane-phone against ffmpeg's.
#
# Usage: bench/stream_bench.sh [BUILD_DIR]   (default: build-rel next to the
# source tree, configured with -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON;
# targets stream_pipeline_bench, corvane-helper, corvane-phone).
# Environment: RUN_SECONDS (default 10), PRESET (default veryfast).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build-rel}"
bench="$build/bench/stream_pipeline_bench"
helper="$build/src/corvane-helper"
phone="$build/tools/phone/corvane-phone"
seconds="${RUN_SECONDS:-10}"
preset="${PRESET:-veryfast}"
for tool in "$bench" "$helper" "$phone"; do
  [ -x "$tool" ] || { echo "stream_bench: build $tool first" >&2; exit 2; }
done
for tool in Xvfb ffmpeg python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "stream_bench: $tool is needed" >&2; exit 2; }
done

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A private display: Xvfb picks a free number and reports it on fd 3.
exec 3> "$work/display"
Xvfb -screen 0 1920x1080x24 -nolisten tcp -noreset -displayfd 3 >/dev/null 2>&1 &
xvfb=$!
pids+=("$xvfb")
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"
exec 3>&-

xvfb_cpu() { awk '{ print ($14 + $15) / 100 }' "/proc/$xvfb/stat"; }
# Pictures the animation has drawn so far.
drawn() { cat "$work/drawn" 2>/dev/null || echo 0; }

animate_start() {
  "$bench" --animate 100000 "$work/drawn" &
  animator=$!
  pids+=("$animator")
  sleep 1
}
animate_stop() { kill "$animator" 2>/dev/null || true; wait "$animator" 2>/dev/null || true; }

json() { python3 -c 'import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])' "$1" "$2"; }

# ffmpeg at equal settings; prints fps, CPU ms a frame, peak RSS KiB.
run_ffmpeg() {
  local width=$1 fps=$2 scale=()
  [ "$width" -lt 1920 ] && scale=(-vf "scale=$width:-2")
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" \
    ffmpeg -hide_banner -nostats -loglevel error -progress "$work/progress" \
      -f x11grab -framerate "$fps" -video_size 1920x1080 -draw_mouse 1 -i "$DISPLAY" -t "$seconds" \
      "${scale[@]}" -c:v libx264 -preset "$preset" -tune zerolatency -threads 2 \
      -b:v 8M -maxrate 24M -bufsize 24M -g $((3 * fps)) -fps_mode passthrough -f null - </dev/null 2>"$work/ffmpeg.err"
  local frames elapsed user sys rss
  frames=$(grep '^frame=' "$work/progress" | tail -n1 | cut -d= -f2)
  read -r elapsed user sys rss < "$work/time"
  python3 -c "
f=$frames; e=$seconds; cpu=$user+$sys
print('%.2f %.3f %d' % (f/e, cpu*1000/max(f,1), $rss))"
}

printf 'Display %s, %s s a run, preset %s, %s\n\n' "$DISPLAY" "$seconds" "$preset" "$(nproc) CPUs"
animate_start

# "screen" is how many new pictures a second the animation managed during each
# run (it competes for the same CPUs): ours counts frames with new content,
# ffmpeg counts every grab.
printf '%-10s | %-40s | %-31s | %-9s | %-9s | %s\n' "config" "ours: fps (screen)  cpu ms/f  lat p50/p99" \
  "ffmpeg: fps (screen)  cpu ms/f" "fps ratio" "cpu ratio" "X server ms/f ours/ffmpeg"
declare -A moving_cpu_per_second
for width in 1280 1920; do
  for fps in 30 60; do
    x0=$(xvfb_cpu)
    ours=$("$bench" --pipeline "$width" "$fps" "$seconds" "$work/drawn")
    x1=$(xvfb_cpu); d1=$(drawn)
    read -r ff_fps ff_cpu ff_rss < <(run_ffmpeg "$width" "$fps")
    x2=$(xvfb_cpu); d2=$(drawn)
    our_fps=$(json "$ours" packetsPerSecond)
    our_cpu=$(json "$ours" cpuPerFrameMs)
    moving_cpu_per_second[$width/$fps]=$(json "$ours" cpuPerSecond)
    python3 - "$width" "$fps" "$our_fps" "$our_cpu" "$(json "$ours" latencyP50Ms)" "$(json "$ours" latencyP99Ms)" \
      "$ff_fps" "$ff_cpu" "$x0" "$x1" "$x2" "$seconds" "$(json "$ours" packets)" "$(json "$ours" screenPicturesPerSecond)" "$d1" "$d2" <<'EOF'
import sys
w, f, of, oc, p50, p99, ff, fc, x0, x1, x2, secs, packets, so, d1, d2 = sys.argv[1:]
of, oc, ff, fc, secs = float(of), float(oc), float(ff), float(fc), float(secs)
xo = (float(x1) - float(x0)) * 1000 / max(float(packets), 1)
xf = (float(x2) - float(x1)) * 1000 / max(ff * secs, 1)
so = float(so)
sf = (float(d2) - float(d1)) / secs
print('%-10s | %5.1f (%4.1f)  %7.2f  %6.1f/%-6.1f   | %5.1f (%4.1f)  %7.2f         | %8.2fx | %8.2fx | %.2f / %.2f'
      % (w + '@' + f, of, so, oc, float(p50), float(p99), ff, sf, fc, of / ff if ff else 0, fc / oc if oc else 0,
         xo, xf))
EOF
    [ "$width" = 1280 ] && [ "$fps" = 30 ] && ffmpeg_rss=$ff_rss
  done
done

echo
printf '%-10s | %-30s | %-26s | %s\n' "width" "encoder alone: cpu ms/f  p50" "ours (30 fps): cpu ms/f" "overhead"
for width in 1280 1920; do
  enc=$("$bench" --encoder-only "$width" 30 $((seconds * 15)))
  ours=$("$bench" --pipeline "$width" 30 "$seconds")
  python3 - "$width" "$(json "$enc" cpuPerFrameMs)" "$(json "$enc" encodeP50Ms)" "$(json "$ours" cpuPerFrameMs)" \
    "$(json "$ours" latencyP50Ms)" "$(json "$ours" latencyP99Ms)" <<'EOF'
import sys
w, ec, ep, oc, p50, p99 = sys.argv[1:]
ec, ep, oc = float(ec), float(ep), float(oc)
print('%-10s | %8.2f  %6.2f              | %8.2f                   | %+.1f %%  (latency p50 %.2fx, p99 %.2fx the encode time)'
      % (w, ec, ep, oc, (oc / ec - 1) * 100, float(p50) / ep, float(p99) / ep))
EOF
done

echo
# Peak RSS of the real helper streaming to the reference phone (1280 wide,
# 30 fps, TLS over loopback), against ffmpeg at the same settings.
home="$work/home"
mkdir -p "$home"
HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$home/no-bus" "$helper" > "$work/helper.out" 2>/dev/null &
helper_pid=$!
pids+=("$helper_pid")
for _ in $(seq 100); do grep -q '^Pairing URL: ' "$work/helper.out" && break; sleep 0.1; done
url=$(grep '^Pairing URL: ' "$work/helper.out" | head -n1 | sed 's/^Pairing URL: //')
h0=$(awk '{ print ($14 + $15) / 100 }' "/proc/$helper_pid/stat")
summary=$("$phone" --url "$url" --host 127.0.0.1 record --codec h264 --max-width 1280 --fps 30 \
  --seconds "$seconds" --out "$work/helper.h264")
h1=$(awk '{ print ($14 + $15) / 100 }' "/proc/$helper_pid/stat")
helper_rss=$(awk '/^VmHWM:/ { print $2 }' "/proc/$helper_pid/status")
kill "$helper_pid"
python3 - "$summary" "$helper_rss" "$ffmpeg_rss" "$h0" "$h1" <<'EOF'
import json, sys
s = json.loads(sys.argv[1]); rss, ff = int(sys.argv[2]), int(sys.argv[3])
cpu = (float(sys.argv[5]) - float(sys.argv[4])) * 1000 / max(s['frames'], 1)
print('helper -> phone over TLS, 1280@30: %.1f fps received, helper %.2f CPU ms/frame, frame interval p50 %.1f ms p99 %.1f ms'
      % (s['meanFps'], cpu, s['frameIntervalP50Ms'], s['frameIntervalP99Ms']))
print('peak RSS: helper %d KiB, ffmpeg %d KiB: %.2fx' % (rss, ff, rss / ff))
EOF

echo
# A still screen: damage tells capture that nothing changed, so nothing is
# read, converted or encoded beyond the refinement re-encodes.
animate_stop
for width in 1920; do
  still=$("$bench" --pipeline "$width" 30 "$seconds")
  python3 - "$(json "$still" cpuPerSecond)" "${moving_cpu_per_second[$width/30]}" "$width" <<'EOF'
import sys
still, moving, w = float(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
print('still vs moving, %s@30: %.4f vs %.4f CPU s/s = %.1f %%' % (w, still, moving, still / moving * 100))
EOF
done
