#!/usr/bin/env bash
# The benchmarks: builds what they need, runs them all inside the private
# network (with a Wine prefix for the DLL's figures), prints one table and
# writes bench/results/<date>-<host>.json. Every figure is a ratio against a
# bare loop measured in the same run (interleaved pairs, median of 5); see
# bench/RESULTS.md for how to read them. Takes some 10-15 minutes; not part
# of CI.
#
#   bash scripts/bench.sh                     everything, native and Wine
#   ZAV_BENCH_WINE=0 bash scripts/bench.sh    native only
#   ZAV_BENCH_QUICK=1 bash scripts/bench.sh   small sizes, a smoke run (~2 min)
#   ZAV_BENCH_ONLY=receive_native,writes bash scripts/bench.sh
#       only these (per_datagram receive_native allocations end_to_end
#       overload_native writes writes_wine wine_pace receive_wine overload_wine)
#   ZAV_BENCH_REPS=7 bash scripts/bench.sh    pairs per figure (default 5)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/install_deps.sh --bench

wine=${ZAV_BENCH_WINE:-1}
jobs=$(( $(nproc) > 6 ? 6 : $(nproc) ))
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$jobs" --target ZavAPI zavsim zavimage bench_unit bare_peer host_read \
  host_read_counted receive_path_benchmark
args=(--linux "$root/build/linux")
net=()
if [[ $wine == 1 ]]; then
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j "$jobs" --target ZavAPI zavimage bare_peer host_read
  args+=(--windows "$root/build/windows")
  net=(--wine)
fi

mkdir -p bench/results
out="bench/results/$(date -u +%Y-%m-%d)-$(hostname -s).json"
[[ -n "${ZAV_BENCH_QUICK:-}" && "${ZAV_BENCH_QUICK}" != 0 ]] && args+=(--quick)
[[ -n "${ZAV_BENCH_ONLY:-}" ]] && args+=(--only "$ZAV_BENCH_ONLY")
args+=(--reps "${ZAV_BENCH_REPS:-5}" --out "$root/$out")
# Bounded: every program the driver starts has its own time limit, and the
# whole run ends after 40 minutes at the latest.
status=0
timeout --kill-after=10 2400 bash scripts/private_network.sh "${net[@]}" -- \
  /usr/bin/python3 "$root/bench/run_bench.py" "${args[@]}" || status=$?
echo "results: $out"
exit "$status"
