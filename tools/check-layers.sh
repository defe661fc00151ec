#!/usr/bin/env bash
# The one-way rule of the rooms under src/: (startup ->) api -> services ->
# store and clients -> shared, common, models. Prints every include that runs
# back up the floors, one per line as "file:line: the include (room may not
# include other/)", and fails when it finds one.
#   tools/check-layers.sh [source tree]   (default: the tree of this script)
set -euo pipefail

root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root/src"

found=0

# forbid ROOM OTHER...: no file under ROOM includes a header of an OTHER room.
forbid() {
  local room=$1
  shift
  [ -d "$room" ] || return 0
  local others
  others=$(IFS='|' && echo "$*")
  local hits
  hits=$(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' \
    "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]($others)/" "$room" || true)
  [ -n "$hits" ] || return 0
  local line
  while IFS= read -r line; do
    local text=${line#*:*:}
    local included
    included=$(sed -E 's/^[^"<]*["<]([^/]*)\/.*/\1/' <<<"$text")
    echo "src/${line%%:*}:$(cut -d: -f2 <<<"$line"): $(sed -E 's/^[[:space:]]+//' <<<"$text") ($room may not include $included/)"
    found=1
  done <<<"$hits"
}

forbid api store clients startup
forbid services api startup
forbid store services clients api startup
forbid clients store services api startup
for base in shared common models; do
  forbid "$base" store clients services api startup
done

if [ "$found" -ne 0 ]; then
  echo "Includes that run back up the floors (startup -> api -> services -> store and clients -> shared, common, models)." >&2
  exit 1
fi
echo "No include runs back up the floors."
