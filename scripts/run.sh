#!/usr/bin/env bash
# Installs what the helper needs, builds it (Release) and runs it. Arguments
# go to corvane-helper, for example --headless on a machine without a display.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${CORVANE_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_TESTS=OFF >/dev/null
ninja -C "$build" corvane-helper corvane-phone >&2
exec "$build/src/corvane-helper" "$@"
