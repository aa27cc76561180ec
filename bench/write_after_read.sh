#!/usr/bin/env bash
# A small write right after a read against one right after a write, on the
# exports, from one zavsim unit on loopback (bench/write_after_read.cpp).
# Runs itself inside scripts/private_network.sh.
#
#   bash bench/write_after_read.sh [BUILD_DIR] [ROUNDS]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/linux}
rounds=${2:-40}
if [[ "${ZAV_PRIVATE_NET:-}" != 1 ]]; then
  exec bash "$root/scripts/private_network.sh" -- bash "$0" "$build" "$rounds"
fi
work=$(mktemp -d)
trap 'kill $sim 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
"$build/bin/zavsim" --size 16M --ready-file "$work/ready" 2>"$work/sim.log" &
sim=$!
for _ in $(seq 100); do [[ -f "$work/ready" ]] && break; sleep 0.05; done
"$build/bin/write_after_read" "$rounds" 32768 2>&1 >/dev/null
