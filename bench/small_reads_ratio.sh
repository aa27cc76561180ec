#!/usr/bin/env bash
# Small reads of 8 sectors back to back through the exports (small_reads)
# against the bare request/reply loop (bare_peer small-reads), the same
# reads from one unpaced zavsim unit, in interleaved pairs in one run.
# Prints each pair and last one JSON line: the medians' reads per second
# and their ratio (library / bare). Runs itself inside
# scripts/private_network.sh.
#
#   bash bench/small_reads_ratio.sh [BUILD_DIR] [READS] [PAIRS]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build/linux}
reads=${2:-20000}
pairs=${3:-3}
if [[ "${ZAV_PRIVATE_NET:-}" != 1 ]]; then
  exec bash "$root/scripts/private_network.sh" -- bash "$0" "$build" "$reads" "$pairs"
fi
sectors=32768
work=$(mktemp -d)
trap 'kill $sim 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
"$build/bin/zavsim" --size 16M --rate 0 --ready-file "$work/ready" 2>"$work/sim.log" &
sim=$!
for _ in $(seq 100); do [[ -f "$work/ready" ]] && break; sleep 0.05; done
lib=() bare=()
for ((p = 0; p < pairs; ++p)); do
  l=$("$build/bin/small_reads" "$reads" "$sectors" 2>&1 >/dev/null | sed -n 's/.*"seconds": \([0-9.]*\).*/\1/p')
  b=$("$build/bin/bare_peer" small-reads 127.0.0.5 "$reads" "$sectors" | sed -n 's/.*"seconds": \([0-9.]*\).*/\1/p')
  echo "pair $p: library ${l}s, bare ${b}s for $reads reads" >&2
  lib+=("$l") bare+=("$b")
done
python3 - "$reads" "${lib[*]}" "${bare[*]}" <<'PY'
import statistics, sys
n = int(sys.argv[1])
lib = statistics.median(float(x) for x in sys.argv[2].split())
bare = statistics.median(float(x) for x in sys.argv[3].split())
print('{"reads": %d, "library_reads_per_s": %.0f, "bare_reads_per_s": %.0f, "ratio": %.3f}'
      % (n, n / lib, n / bare, bare / lib))
PY
