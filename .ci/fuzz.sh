#!/usr/bin/env bash
# Builds the control-message fuzzer with clang and runs it for a bounded time
# on a scratch copy of its seed corpus (the repository stays untouched).
# Exits non-zero when the build fails or the fuzzer finds a crash; crash
# inputs are kept in <build dir>/fuzz-artifacts/.
#
#   CORVANE_FUZZ_BUILD_DIR  build directory (default build/fuzz)
#   CORVANE_FUZZ_SECONDS    run time per target (default 60)
#   CORVANE_FUZZ_TARGETS    targets to run, by corpus name (default client_message;
#                           server_message is the phone client's decoder;
#                           relay_frame opens sealed relay frames)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${CORVANE_FUZZ_BUILD_DIR:-$root/build/fuzz}"
seconds="${CORVANE_FUZZ_SECONDS:-60}"
read -r -a targets <<<"${CORVANE_FUZZ_TARGETS:-client_message}"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCORVANE_FUZZ=ON -DCORVANE_TESTS=OFF
for target in "${targets[@]}"; do
  ninja -C "$build" "${target}_fuzz"
done

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"

for target in "${targets[@]}"; do
  cp -R "$root/fuzz/corpus/$target" "$scratch/$target"
  # The fuzzer's progress lines go to a log; a crash prints its tail.
  log="$build/fuzz-${target}.log"
  if ! "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$artifacts/${target}-" "$scratch/$target" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz: ${target} failed; inputs kept in $artifacts" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  echo "fuzz: ${target}: ${runs:-?} inputs in ${seconds}s, no failure"
done
