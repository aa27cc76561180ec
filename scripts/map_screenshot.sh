#!/usr/bin/env bash
# Renders an acquisition page or map (IMAGE.html, FILE.svg) to a PNG with headless
# Chromium, to look at it without a desktop. Installs Chromium when it is missing.
#
#   bash scripts/map_screenshot.sh FILE.html|FILE.svg OUT.png [WIDTHxHEIGHT]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
(($# >= 2)) || { echo "usage: $0 FILE.html|FILE.svg OUT.png [WIDTHxHEIGHT]" >&2; exit 2; }
in=$(realpath "$1")
out=$(realpath -m "$2")
size=${3:-1100x1100}
[[ -f $in ]] || { echo "$0: no file '$1'" >&2; exit 2; }
bash "$root/scripts/install_deps.sh" --viewer
profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
sandbox=()
[[ $(id -u) == 0 ]] && sandbox=(--no-sandbox)  # Chromium refuses its sandbox as root
# No network traffic of its own: no updates, sync or first-run pages. The page loads nothing either.
timeout 60 chromium --headless --disable-gpu "${sandbox[@]}" --disable-background-networking \
  --disable-component-update --disable-sync --no-first-run --user-data-dir="$profile" \
  --hide-scrollbars --window-size="${size/x/,}" --screenshot="$out" "file://$in" >/dev/null 2>&1
[[ -s $out ]] || { echo "$0: Chromium wrote no picture" >&2; exit 1; }
echo "$out"
