#!/usr/bin/env bash
# The benchmarks: builds what they need, runs them all inside the private
# network (with a Wine prefix for the DLL's figures), prints one table and
# writes bench/results/<date>-<host>.json. Every figure is a ratio against a
# bare loop measured in the same run (interleaved pairs, median of 5); see
# bench/RESULTS.md for how to read them. Takes some 25-30 minutes; not part
# of CI.
#
#   bash scripts/bench.sh                     everything, native and Wine
#   bash scripts/bench.sh --only distance     only these, comma-separated
#       (per_datagram receive_native allocations end_to_end overload_native
#       writes serve_page distance distance_writes writes_wine wine_lossy
#       wine_pace receive_wine overload_wine; groups: recovery = end_to_end
#       distance distance_writes wine_lossy overload_native, wine = the Wine
#       ones);
#       Wine is built and started only when one of them needs it
#   bash scripts/bench.sh --no-wine           native only
#   bash scripts/bench.sh --quick             small sizes, a smoke run (~2 min)
#   bash scripts/bench.sh --reps 7            pairs per figure (default 5)
#   bash scripts/bench.sh --out FILE          the results file (default above)
# The same as environment variables: ZAV_BENCH_ONLY=a,b ZAV_BENCH_WINE=0
# ZAV_BENCH_QUICK=1 ZAV_BENCH_REPS=7.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

wine=${ZAV_BENCH_WINE:-1}
only=${ZAV_BENCH_ONLY:-}
quick=${ZAV_BENCH_QUICK:-0}
reps=${ZAV_BENCH_REPS:-5}
out=
while (($#)); do
  case $1 in
    --only) only=$2; shift 2 ;;
    --only=*) only=${1#--only=}; shift ;;
    --no-wine) wine=0; shift ;;
    --quick) quick=1; shift ;;
    --reps) reps=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "bench.sh: unknown argument '$1' (see --help)" >&2; exit 2 ;;
  esac
done
# Names are checked before anything is built; Wine only when a benchmark asked for needs it.
needs_wine=$(/usr/bin/python3 bench/run_bench.py --only "$only" --needs-wine)
[[ $needs_wine == yes ]] || wine=0

bash scripts/install_deps.sh --bench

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
[[ -n $out ]] || out="bench/results/$(date -u +%Y-%m-%d)-$(hostname -s).json"
[[ $out == /* ]] || out="$root/$out"
[[ $quick != 0 ]] && args+=(--quick)
[[ -n $only ]] && args+=(--only "$only")
args+=(--reps "$reps" --out "$out")
# Bounded: every program the driver starts has its own time limit, and the
# whole run ends after 40 minutes at the latest.
status=0
timeout --kill-after=10 2400 bash scripts/private_network.sh "${net[@]}" -- \
  /usr/bin/python3 "$root/bench/run_bench.py" "${args[@]}" || status=$?
echo "results: $out"
exit "$status"
