#!/usr/bin/env bash
# Builds the fuzz targets with libFuzzer and AddressSanitizer and runs each for
# a share of a bounded time: the reference filter parser and the HTTP request
# reader. Usage: fuzz/run.sh [seconds] (default 30, split between the targets).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
out="${FUZZ_BUILD_DIR:-build-fuzz}"
mkdir -p "$out/corpus" "$out/corpus-http"

if ! command -v clang++ >/dev/null 2>&1; then
  echo "clang++ is missing: apt-get install clang" >&2
  exit 1
fi

build() {  # build OUTPUT SOURCES...
  local target=$1
  shift
  clang++ -std=c++20 -g -O1 -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -DBOOST_JSON_NO_LIB -Isrc \
    "$@" src/common/json.cpp src/common/error.cpp \
    -lboost_json -o "$out/$target"
}
build ref_filter_fuzz fuzz/ref_filter_fuzz.cpp src/services/references/ref_expr.cpp
build http_reader_fuzz fuzz/http_reader_fuzz.cpp src/api/message.cpp src/api/context.cpp src/api/router.cpp

half=$(( (seconds + 1) / 2 ))
rest=$(( seconds - half > 0 ? seconds - half : 1 ))
# New inputs go into the first directory; the committed seeds stay as they are.
"$out/ref_filter_fuzz" -max_total_time="$half" -max_len=1024 -timeout=10 -rss_limit_mb=2048 \
  -dict=fuzz/ref_filter.dict -print_final_stats=1 "$out/corpus" fuzz/corpus/ref_filter
"$out/http_reader_fuzz" -max_total_time="$rest" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
  -dict=fuzz/http_reader.dict -print_final_stats=1 "$out/corpus-http" fuzz/corpus/http_reader
