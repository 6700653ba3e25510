#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing Corvane
# Helper need. Idempotent: when every package is already present it does
# nothing, otherwise it refreshes the package lists once and installs the rest.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev
  # libraries
  libboost1.81-dev libboost-json1.81-dev libssl-dev
  libavcodec-dev libavutil-dev libswscale-dev libturbojpeg0-dev
  libx11-dev libx11-xcb-dev libxcb1-dev libxcb-shm0-dev libxcb-damage0-dev
  libxcb-xfixes0-dev libxcb-randr0-dev libxcb-xtest0-dev libxcb-xkb-dev
  libxcb-shape0-dev libxcb-render0-dev libxcb-image0-dev libxcb-keysyms1-dev
  libxkbcommon-dev libxkbcommon-x11-dev libxkbregistry-dev
  libpulse-dev libavahi-client-dev libsecret-1-dev libatspi2.0-dev
  libqrencode-dev libicu-dev libswresample-dev libglib2.0-dev libgtk-3-dev libayatana-appindicator3-dev
  libpipewire-0.3-dev libspa-0.2-dev libwayland-dev
  # the accessibility tests: the accessibility bus (GTK 3 comes with the line above)
  at-spi2-core dbus-daemon
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # run time: virtual display, peers and probes used by the tests
  xvfb xauth x11-xserver-utils x11-utils xdotool xclip xdg-utils openssl ffmpeg
  xserver-xorg-core xserver-xorg-video-dummy openbox librsvg2-common
  pulseaudio pulseaudio-utils
  # the menu window's browser test: headless Chromium, and zbar to read its QR code
  chromium zbar-tools
  # a private headless GNOME Wayland session: compositor, PipeWire, the
  # clipboard tools, and the benchmark's peer pipeline
  mutter pipewire pipewire-bin wireplumber dbus-daemon libglib2.0-bin wl-clipboard
  gstreamer1.0-tools gstreamer1.0-pipewire gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-ugly
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: these packages are missing and installing them needs root: ${missing[*]}" >&2
  exit 1
fi
echo "install-deps: installing ${#missing[@]} packages" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
