#!/usr/bin/env bash
# Builds the system and its tests with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -f package-lock.json ] && [ ! -d node_modules/s3rver ]; then
  npm ci --no-audit --no-fund
fi
build=build-test
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVETRIK_SANITIZE=ON
cmake --build "$build"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

# A short run of the reference filter parser's fuzz target (libFuzzer, clang).
if command -v clang++ >/dev/null 2>&1; then
  bash fuzz/run.sh 20
fi
