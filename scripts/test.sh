#!/usr/bin/env bash
# Installs what the tests need, builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer and strict warnings, and runs the whole suite:
# unit tests, integration tests on loopback and end-to-end tests on a virtual
# X display, then a bounded fuzzing run of the message decoder.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

# Includes follow the layering before anything is compiled.
bash scripts/check-layers.sh

build=${CORVANE_TEST_BUILD_DIR:-build/test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCORVANE_SANITIZE=ON -DCORVANE_WERROR=ON -DCORVANE_TESTS=ON >/dev/null
ninja -C "$build" -j "$(nproc)"

# A bounded fuzzing run of every parser of outside input.
CORVANE_FUZZ_TARGETS=${CORVANE_FUZZ_TARGETS:-"client_message server_message input_text audio_cookie relay_frame"} \
CORVANE_FUZZ_SECONDS=${CORVANE_FUZZ_SECONDS:-30} \
  bash .ci/fuzz.sh

# Sanitizer settings: leaks are errors; UB reports abort the test.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 300
