#!/usr/bin/env bash
# Runs every fuzz target for a bounded time and prints, per target, the
# inputs run and the findings; exits non-zero when any target found one.
# Builds the linux-fuzz preset first (clang-14, libFuzzer, ASan + UBSan).
#
#   bash scripts/fuzz.sh [SECONDS]        each target SECONDS (default 60)
#   FUZZ_PARALLEL=2 bash scripts/fuzz.sh  targets at once (default: cores, at most 4)
#   FUZZ_RESULTS=DIR bash scripts/fuzz.sh where findings go (default build/linux-fuzz/fuzz-results)
#
# Each target starts from its seed corpus (fuzz/corpus/NAME) and its saved
# findings (fuzz/regressions/NAME); new inputs and crash files are written
# under the results directory only, never into the tree. A finding is kept
# there as crash-*, leak-*, timeout-* or oom-*; reproduce it with
#   build/linux-fuzz/bin/fuzz_NAME FILE
# and, once fixed, add it to fuzz/regressions/NAME/.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
targets=(datagram read_sequence write_sequence block_queue mapfile number)

# One target: --one NAME SECONDS BINARY RESULTS (also what ctest runs).
run_one() {
  local name=$1 seconds=$2 binary=$3 results=$4
  local dir="$results/$name"
  # An earlier run's findings are kept beside, not counted again.
  if [[ -d "$dir" ]] && compgen -G "$dir/[clot][a-z]*-*" >/dev/null; then
    mv "$dir" "$dir.$(date -u +%Y%m%dT%H%M%S)"
  fi
  rm -rf "$dir"
  mkdir -p "$dir/corpus"
  local inputs=("$dir/corpus" "$root/fuzz/corpus/$name")
  [[ -d "$root/fuzz/regressions/$name" ]] && inputs+=("$root/fuzz/regressions/$name")
  local options=(-max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1
                 -artifact_prefix="$dir/")
  [[ -f "$root/fuzz/$name.dict" ]] && options+=(-dict="$root/fuzz/$name.dict")
  local rc=0
  "$binary" "${options[@]}" "${inputs[@]}" >"$dir/fuzz.log" 2>&1 || rc=$?
  local runs findings
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/fuzz.log" | tail -n 1)
  findings=$(find "$dir" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
  if ((rc != 0 && findings == 0)); then findings=1; fi  # stopped for a reason it wrote no file for
  local rate=$(( ${runs:-0} / (seconds > 0 ? seconds : 1) ))
  echo "fuzz_$name: ${runs:-0} inputs in ${seconds} s (${rate}/s), $findings findings"
  if ((findings)); then
    grep -m 3 -E 'fuzz invariant violated|ERROR: |runtime error' "$dir/fuzz.log" | sed 's/^/    /' || true
    echo "    log and inputs: $dir"
    return 1
  fi
  return 0
}

if [[ "${1:-}" == --one ]]; then
  run_one "$2" "$3" "$4" "$5"
  exit
fi

seconds=${1:-60}
[[ "$seconds" =~ ^[0-9]+$ ]] && ((seconds > 0)) || { echo "fuzz.sh: SECONDS must be a positive number" >&2; exit 2; }
cd "$root"
bash scripts/install_deps.sh
cmake --preset linux-fuzz >/dev/null
cmake --build --preset linux-fuzz -j "$(nproc)" >/dev/null
results=${FUZZ_RESULTS:-$root/build/linux-fuzz/fuzz-results}
mkdir -p "$results"

cores=$(nproc)
parallel=${FUZZ_PARALLEL:-$((cores < 4 ? cores : 4))}
echo "fuzz.sh: ${#targets[@]} targets, ${seconds} s each, $parallel at a time; results in $results"
status=0
pids=()
for name in "${targets[@]}"; do
  run_one "$name" "$seconds" "$root/build/linux-fuzz/bin/fuzz_$name" "$results" >"$results/$name.line" &
  pids+=($!)
  if ((${#pids[@]} >= parallel)); then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
for name in "${targets[@]}"; do cat "$results/$name.line"; done
exit "$status"
