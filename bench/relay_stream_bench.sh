#!/usr/bin/env bash
# A relayed 1080p H.264 stream against the same stream on the local channel,
# on a private Xvfb (1920 x 1080) with moving content drawn by
# stream_pipeline_bench --animate:
#   helper -> phone over TLS on loopback, then
#   helper -> corvane-relay -> phone (both WebSockets on loopback, sealed).
# Prints, for each: frames a second received and the frame delay above the
# run's quickest frame (arrival minus presentation time, p50 and p99); for the
# relay: its CPU per Mbit/s carried and its peak resident memory.
#
# Usage: bench/relay_stream_bench.sh [BUILD_DIR]   (default: build-rel next to
# the source tree, configured with -DCMAKE_BUILD_TYPE=Release
# -DCORVANE_BENCH=ON; targets stream_pipeline_bench, corvane-helper,
# corvane-phone, corvane-relay). Environment: RUN_SECONDS (default 10),
# FPS (default 30).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-$here/../build-rel}"
bench="$build/bench/stream_pipeline_bench"
helper="$build/src/corvane-helper"
phone="$build/tools/phone/corvane-phone"
relay="$build/tools/relay/corvane-relay"
seconds="${RUN_SECONDS:-10}"
fps="${FPS:-30}"
for tool in "$bench" "$helper" "$phone" "$relay"; do
  [ -x "$tool" ] || { echo "relay_stream_bench: build $tool first" >&2; exit 2; }
done
for tool in Xvfb python3; do
  command -v "$tool" >/dev/null || { echo "relay_stream_bench: $tool is needed" >&2; exit 2; }
done

work="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

exec 3> "$work/display"
Xvfb -screen 0 1920x1080x24 -nolisten tcp -noreset -displayfd 3 >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"
exec 3>&-

"$bench" --animate 100000 "$work/drawn" &
pids+=($!)

"$relay" --listen 127.0.0.1:0 > "$work/relay.out" &
relay_pid=$!
pids+=("$relay_pid")
for _ in $(seq 100); do grep -q '^Relay listening on ' "$work/relay.out" && break; sleep 0.1; done
base="http://$(sed -n 's/^Relay listening on //p' "$work/relay.out" | head -n1)"

home="$work/home"
mkdir -p "$home"
HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$home/no-bus" "$helper" --remote-access on --relay-url "$base" \
  > "$work/helper.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 200); do
  grep -q '^Pairing URL: .*k=' "$work/helper.out" && grep -q 'Remote access: Cloud Ready' "$work/helper.out" && break
  sleep 0.1
done
url=$(grep '^Pairing URL: ' "$work/helper.out" | tail -n1 | sed 's/^Pairing URL: //')

relay_cpu() { awk '{ print ($14 + $15) / 100 }' "/proc/$relay_pid/stat"; }

record() {  # name, extra phone arguments...
  local name=$1
  shift
  "$phone" --url "$url" "$@" record --codec h264 --max-width 1920 --fps "$fps" --seconds "$seconds" \
    --frame-log "$work/$name.log" --out "$work/$name.h264" > "$work/$name.summary"
}

record lan --host 127.0.0.1
c0=$(relay_cpu)
record relay --relay "$base"
c1=$(relay_cpu)
relay_rss=$(awk '/^VmHWM:/ { print $2 }' "/proc/$relay_pid/status")

python3 - "$work" "$seconds" "$c0" "$c1" "$relay_rss" <<'EOF'
import json, sys
work, seconds, c0, c1, rss = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
def load(name):
    frames = [json.loads(l) for l in open(f"{work}/{name}.log") if '"arrivalMs"' in l]
    delays = sorted(f["arrivalMs"] - f["ptsMs"] for f in frames)
    base = delays[0] if delays else 0
    delays = [d - base for d in delays]
    pick = lambda q: delays[min(len(delays) - 1, int(q * len(delays)))] if delays else float("nan")
    span = (frames[-1]["arrivalMs"] - frames[0]["arrivalMs"]) / 1000 if len(frames) > 1 else float("nan")
    fps = (len(frames) - 1) / span if len(frames) > 1 else 0
    mbit = sum(f["bytes"] for f in frames) * 8 / 1e6 / span if len(frames) > 1 else 0
    return fps, pick(0.5), pick(0.99), mbit
lan, rel = load("lan"), load("relay")
print("1080p H.264: local %.1f fps, relayed %.1f fps (%.2fx)" % (lan[0], rel[0], rel[0] / lan[0] if lan[0] else 0))
print("frame delay above the quickest frame: local p50 %.1f ms p99 %.1f ms; relayed p50 %.1f ms p99 %.1f ms"
      % (lan[1], lan[2], rel[1], rel[2]))
cpu = (c1 - c0) / seconds
print("relay: %.1f Mbit/s carried, %.2f%% of a core = %.3f%% of a core per Mbit/s; peak RSS %d KiB"
      % (rel[3], cpu * 100, cpu * 100 / rel[3] if rel[3] else 0, rss))
EOF
