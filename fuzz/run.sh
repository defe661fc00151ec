#!/usr/bin/env bash
# Builds the reference filter fuzz target with libFuzzer and AddressSanitizer
# and runs it for a bounded time. Usage: fuzz/run.sh [seconds] (default 30).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
out="${FUZZ_BUILD_DIR:-build-fuzz}"
mkdir -p "$out/corpus"

if ! command -v clang++ >/dev/null 2>&1; then
  echo "clang++ is missing: apt-get install clang" >&2
  exit 1
fi

clang++ -std=c++20 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -DBOOST_JSON_NO_LIB -Isrc \
  fuzz/ref_filter_fuzz.cpp src/services/db/ref_expr.cpp src/models/json.cpp src/common/error.cpp \
  -lboost_json -o "$out/ref_filter_fuzz"

# New inputs go into the first directory; the committed seeds stay as they are.
"$out/ref_filter_fuzz" -max_total_time="$seconds" -max_len=1024 -timeout=10 -rss_limit_mb=2048 \
  -dict=fuzz/ref_filter.dict -print_final_stats=1 "$out/corpus" fuzz/corpus/ref_filter
