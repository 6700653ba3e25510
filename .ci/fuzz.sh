#!/usr/bin/env bash
# Builds the control-message fuzzer with clang and runs it for a bounded time
# on a scratch copy of its seed corpus (the repository stays untouched).
# Exits non-zero when the build fails or the fuzzer finds a crash; crash
# inputs are kept in <build dir>/fuzz-artifacts/.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVANE_FUZZ_BUILD_DIR:-/work/build-fuzz}"
seconds="${CORVANE_FUZZ_SECONDS:-60}"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCORVANE_FUZZ=ON -DCORVANE_TESTS=OFF
ninja -C "$build" client_message_fuzz

corpus="$(mktemp -d)"
trap 'rm -rf "$corpus"' EXIT
cp -R "$root/fuzz/corpus/client_message/." "$corpus/"
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"

"$build/fuzz/client_message_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "$corpus"
