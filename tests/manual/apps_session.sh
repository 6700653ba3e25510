#!/usr/bin/env bash
# The application switcher as a user drives it: a private Xvfb with Openbox,
# desktop entries for two small X programs in private application folders,
# corvane-helper on that display, and `corvane-phone … session` listing the
# running and installed applications (icons saved as PNG files), switching
# to a minimised one, launching one and quitting one. Prints what the phone
# printed and the window manager's view after each step.
#
# Usage: tests/manual/apps_session.sh [BUILD_DIR]   (default build/test; needs
# corvane-helper, corvane-phone and tests/corvane-test-window built there).
set -euo pipefail

build="$(cd "${1:-build/test}" && pwd)"
helper="$build/src/corvane-helper"
phone="$build/tools/phone/corvane-phone"
client="$build/tests/corvane-test-window"
work=$(mktemp -d /tmp/corvane-apps-session-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A private display and window manager.
exec 3< <(Xvfb -displayfd 1 -screen 0 1600x900x24 -nolisten tcp 2>/dev/null)
read -r number <&3
pids+=($!)
export DISPLAY=":$number"
HOME="$work" XDG_CONFIG_HOME="$work/ob" openbox --sm-disable 2>/dev/null &
pids+=($!)
until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q window; do sleep 0.1; done

# Private application folders with two applications and their icons.
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
apps="$XDG_DATA_HOME/applications"
icons="$XDG_DATA_HOME/icons/hicolor/scalable/apps"
mkdir -p "$apps" "$icons"
for name in Alpha Beta; do
  lower=$(echo "$name" | tr 'A-Z' 'a-z')
  printf '<svg xmlns="http://www.w3.org/2000/svg" width="48" height="48"><circle cx="24" cy="24" r="20" fill="#%s"/></svg>\n' \
    "$([ "$name" = Alpha ] && echo 3366cc || echo cc6633)" > "$icons/$lower.svg"
  printf '[Desktop Entry]\nType=Application\nName=%s\nExec=%s --class %s %s\nIcon=%s\n' \
    "$name" "$client" "$lower" "$name" "$lower" > "$apps/$lower.desktop"
done

"$client" --class alpha Alpha --minimised > /dev/null & pids+=($!)
"$client" --class beta Beta --geometry 700 100 400 300 > /dev/null & pids+=($!)
sleep 1

"$helper" > "$work/helper.out" 2>&1 &
pids+=($!)
until grep -q "Pairing URL:" "$work/helper.out"; do sleep 0.1; done
url=$(sed -n 's/^Pairing URL: //p' "$work/helper.out" | head -1)

active() { xprop -root _NET_ACTIVE_WINDOW | awk '{print $NF}' | xargs -I{} xprop -id {} WM_CLASS 2>/dev/null || true; }
mkdir -p "$work/icons"
{
  echo "/apps all"; sleep 1
  echo "/activate alpha"; sleep 1
  echo "/launch $apps/beta.desktop"; sleep 1.5
  echo "/quit beta"; sleep 1
  echo "/apps"; sleep 1
} | "$phone" --url "$url" --host 127.0.0.1 session --icons "$work/icons" --linger 1 \
  > "$work/phone.out" 2> "$work/phone.err" &
phonePid=$!
sleep 1.6; echo "after /activate alpha, the active window: $(active)"
sleep 1.5; echo "after /launch beta, the windows: $(xprop -root _NET_CLIENT_LIST)"
wait "$phonePid" || true
echo "after /quit beta, the windows: $(xprop -root _NET_CLIENT_LIST)"
echo "--- phone: messages (names only)"
sed -E 's/^\{"([a-zA-Z]+)".*/\1/' "$work/phone.out" | uniq -c
echo "--- phone: readable listings"
cat "$work/phone.err"
echo "--- icons saved"
for f in "$work"/icons/*.png; do
  printf '%s: ' "$(basename "$f")"
  python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(); print("%dx%d colour type %d" % (struct.unpack(">II",d[16:24])+(d[25],)))' "$f"
done
