#!/usr/bin/env bash
# Mutation testing of the link's core: puts each mutant of scripts/mutants.txt
# (a defect that was fixed, put back, or a plausible slip) into a scratch copy
# of the tree, one at a time, builds it and runs what CI runs against the
# core: the simulation's random runs (the CI budget, stopping at the first
# failing seed), its named scenarios, the core's tests without sockets
# (unit_tests) and the request and operation tests over loopback (in the
# private network). A mutant is killed when any of them fails where the
# unmutated tree passed. Prints a table and last the line
#   N mutants, K killed
# Exits non-zero when a mutant survived. Not run in CI (some 10 minutes).
#
#   bash scripts/mutate.sh                 every mutant, 3 at a time
#   bash scripts/mutate.sh 07 window       only those whose name holds one of these words
#
# ZAV_MUTATE_JOBS (3) mutants at a time, ZAV_MUTATE_RUNS (the CI budget's
# runs) and ZAV_MUTATE_DIR (build/mutate) change the defaults. The working
# tree is never edited: each slot is a copy of it (tracked files, as they
# are now) with its own build directory.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
list=scripts/mutants.txt
jobs=${ZAV_MUTATE_JOBS:-3}
out=${ZAV_MUTATE_DIR:-$root/build/mutate}
# The simulation's CI budget, as tests/CMakeLists.txt gives it to the native build.
runs=${ZAV_MUTATE_RUNS:-$(sed -n 's/^  set(ZAV_SIM_CI_RUNS \([0-9]*\))$/\1/p' tests/CMakeLists.txt | tail -1)}
py=/usr/bin/python3
targets=(simulate simulation_test unit_tests operations_test requests_test)

# name<TAB>file<TAB>what, one line per mutant of the list (filtered).
mapfile -t mutants < <("$py" scripts/mutant_apply.py list "$list" "$@")
((${#mutants[@]})) || { echo "mutate: no mutant matches" >&2; exit 2; }
mkdir -p "$out/results"
rm -f "$out"/results/*

# A slot: the tree copied, configured and built once.
prepare() {
  local slot=$1 src=$out/slot$1
  mkdir -p "$src"
  # Extracted with the time of now (-m): a slot left by an earlier run holds
  # objects newer than the tree's files, which would otherwise not be rebuilt.
  git ls-files -z | tar --null -T - -cf - | tar -xmf - -C "$src"
  (cd "$src" && cmake --preset linux >/dev/null && cmake --build build/linux -j4 --target "${targets[@]}" >"$out/slot$slot.build" 2>&1) ||
    { echo "mutate: the unmutated tree does not build in $src (see $out/slot$slot.build)" >&2; return 1; }
}

# Runs the checks in a slot; prints "KILLER<TAB>SEED<TAB>DETAIL" for the
# first that fails where the baseline passed, or nothing.
check() {
  local src=$1 baseline=$2 bin=$1/build/linux/bin log
  log=$(mktemp)
  if ! timeout 600 "$bin/simulate" "$runs" --jobs 2 --stop --skip "$out/baseline-seeds" --known "$out/baseline-kinds" >"$log" 2>&1; then
    local seed detail
    seed=$(grep -m1 -oE '^seed [0-9]+|crashed in the run of seed [0-9]+' "$log" | grep -oE '[0-9]+$' || true)
    detail=$(grep -m1 -E '^seed [0-9]+: step|crashed' "$log" | sed -E 's/^seed [0-9]+: step -?[0-9]+ at [0-9.]+ s: //' | cut -c1-90)
    [[ -n $detail ]] || detail="exit $(tail -1 "$log" | cut -c1-60)"
    printf 'simulation (%s runs)\t%s\t%s\n' "$runs" "${seed:--}" "$detail"
    rm -f "$log"
    return
  fi
  # A kind the unmutated tree shows too, but far more often than there
  # (each seed that failed there is left out here): the mutant's doing.
  local excess
  excess=$(sed -nE 's/^known: seed ([0-9]+): step -?[0-9]+ at [0-9.]+ s: (.*)/\1\t\2/p' "$log" | sed -E 's/\t(.*)/\t\1/' |
    awk -F'\t' -v counts="$out/baseline-kind-counts" '
      BEGIN { while ((getline l < counts) > 0) { split(l, f, "\t"); base[f[2]] = f[1] } }
      { k = $2; gsub(/[0-9]+/, "N", k); n[k]++; if (!(k in first)) first[k] = $1 }
      END { for (k in n) if (n[k] > 2 * base[k] + 10) { printf "%s\t%d x %s (%d on the unmutated tree)\n", first[k], n[k], k, base[k]; exit } }')
  if [[ -n $excess ]]; then
    printf 'simulation (%s runs)\t%s\n' "$runs" "$excess"
    rm -f "$log"
    return
  fi
  local t
  for t in simulation_test unit_tests operations_test requests_test; do
    if [[ $t == operations_test || $t == requests_test ]]; then
      timeout 900 bash "$src/scripts/private_network.sh" -- "$bin/$t" --gtest_brief=1 >"$log" 2>&1 || true
    else
      timeout 600 "$bin/$t" --gtest_brief=1 >"$log" 2>&1 || true
    fi
    local failed
    failed=$(grep -oE '^\[  FAILED  \] [^ ,]+' "$log" | sed 's/^\[  FAILED  \] //' | sort -u | comm -23 - <(sort -u "$baseline" 2>/dev/null || true) | head -1)
    if [[ -z $failed ]] && ! grep -q '^\[  PASSED  \]\|tests from' "$log"; then failed="(crashed)"; fi
    if [[ -n $failed ]]; then
      printf '%s\t-\t%s\n' "$t" "$failed"
      rm -f "$log"
      return
    fi
  done
  rm -f "$log"
}

# The baseline: what fails on the unmutated tree is no mutant's doing.
baseline() {
  local src=$out/slot1 bin=$out/slot1/build/linux/bin t
  : >"$out/baseline-failed"
  # Seeds that fail without a mutant are left out of the mutants' runs.
  "$bin/simulate" "$runs" --jobs 4 >"$out/baseline-sim.txt" 2>&1 || true
  grep -oE '^seed [0-9]+' "$out/baseline-sim.txt" | grep -oE '[0-9]+' | sort -un >"$out/baseline-seeds" || true
  # ... and so are the kinds of violation they show (elsewhere a mutant's
  # runs may show them too, and that is not its doing).
  sed -nE 's/^seed [0-9]+: step -?[0-9]+ at [0-9.]+ s: //p' "$out/baseline-sim.txt" | sed -E 's/[0-9]+/N/g' | sort | uniq -c |
    sed -E 's/^ *([0-9]+) /\1\t/' >"$out/baseline-kind-counts"
  cut -f2 "$out/baseline-kind-counts" >"$out/baseline-kinds"
  if [[ -s $out/baseline-seeds ]]; then
    echo "mutate: $(wc -l <"$out/baseline-seeds") seeds of the budget fail on the unmutated tree; left out, with these kinds of violation (see $out/baseline-sim.txt):" >&2
    sed 's/^/  /' "$out/baseline-kind-counts" >&2
  fi
  for t in simulation_test unit_tests operations_test requests_test; do
    if [[ $t == operations_test || $t == requests_test ]]; then
      bash "$src/scripts/private_network.sh" -- "$bin/$t" --gtest_brief=1 >"$out/baseline-$t.txt" 2>&1 || true
    else
      "$bin/$t" --gtest_brief=1 >"$out/baseline-$t.txt" 2>&1 || true
    fi
    grep -oE '^\[  FAILED  \] [^ ,]+' "$out/baseline-$t.txt" | sed 's/^\[  FAILED  \] //' >>"$out/baseline-failed" || true
  done
  if [[ -s $out/baseline-failed ]]; then
    echo "mutate: failing on the unmutated tree too (not counted as kills):" >&2
    sed 's/^/  /' "$out/baseline-failed" >&2
  fi
}

# One slot's share of the mutants, one at a time.
work() {
  local slot=$1 src=$out/slot$1 i
  for ((i = slot - 1; i < ${#mutants[@]}; i += jobs)); do
    local name file what result
    IFS=$'\t' read -r name file what <<<"${mutants[$i]}"
    if ! "$py" "$root/scripts/mutant_apply.py" apply "$root/$list" "$name" "$src" >"$out/results/$name.apply" 2>&1; then
      result=$'does not apply\t-\t'"$(head -1 "$out/results/$name.apply")"
    elif ! (cd "$src" && cmake --build build/linux -j4 --target "${targets[@]}" >"$out/results/$name.build" 2>&1); then
      result=$'does not build\t-\t'"$(grep -m1 'error' "$out/results/$name.build" | cut -c1-80)"
    else
      result=$(check "$src" "$out/baseline-failed")
      [[ -n $result ]] || result=$'SURVIVED\t-\t-'
    fi
    printf '%s\t%s\t%s\t%s\n' "$name" "$file" "$what" "$result" >"$out/results/$name.txt"
    echo "mutate: $name: $(cut -f1 <<<"$result")" >&2
    "$py" "$root/scripts/mutant_apply.py" restore "$root/$list" "$name" "$src" "$root"
  done
}

echo "mutate: ${#mutants[@]} mutants, $jobs at a time, $runs simulation runs each; building $jobs copies of the tree in $out" >&2
pids=()
for ((s = 1; s <= jobs; ++s)); do prepare "$s" & pids+=($!); done
for p in "${pids[@]}"; do wait "$p" || exit 1; done
baseline
for ((s = 1; s <= jobs; ++s)); do work "$s" & done
wait

killed=0
printf '| mutant | where | what it puts in | killed by | first seed | detail |\n|---|---|---|---|---|---|\n'
for m in "${mutants[@]}"; do
  name=${m%%$'\t'*}
  IFS=$'\t' read -r n file what killer seed detail <"$out/results/$name.txt"
  printf '| %s | %s | %s | %s | %s | %s |\n' "$n" "$file" "$what" "$killer" "$seed" "${detail//|//}"
  case $killer in SURVIVED | "does not "*) ;; *) killed=$((killed + 1)) ;; esac
done
echo "${#mutants[@]} mutants, $killed killed"
((killed == ${#mutants[@]}))
