#!/usr/bin/env bash
# The project's test command. Installs the missing Debian packages, configures and builds
# each preset, then runs every preset's tests inside one private network namespace (with a
# fresh Wine prefix when the Windows build is among them), and prints a summary.
#
#   bash scripts/test.sh                                  all presets
#   ZAV_PRESETS="linux windows" bash scripts/test.sh      only these
#   ZAV_CTEST_JOBS=4 bash scripts/test.sh                 tests in parallel per preset (default 2)
#   ZAV_PRESET_JOBS=1 bash scripts/test.sh                presets one at a time (default: a preset
#                                                         per six CPUs at once, each in its own namespace)
#   ZAV_TEST_SOAK=0 bash scripts/test.sh                  without the short fault soak at the end
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
# linux-fuzz runs each fuzz target for 30 s over its seeds and saved findings (scripts/fuzz.sh).
all_presets=(linux linux-asan linux-tsan linux-clang linux-fuzz windows)
# Presets that are checked by their build alone (linux-clang: the lock contracts).
build_only=(linux-clang)

# Inside a namespace (see below): run the named presets' tests, one preset after another,
# since they would share the network and the units' fixed port. Logs and exit codes go to DIR.
if [[ "${1:-}" == --run-tests ]]; then
  dir=$2
  shift 2
  for p in "$@"; do
    echo "=== test $p"
    rc=0
    ctest --preset "$p" -j "${ZAV_CTEST_JOBS:-2}" --timeout 300 --no-tests=error 2>&1 |
      tee "$dir/$p.log" || rc=$?
    echo "$rc" >"$dir/$p.rc"
  done
  exit 0
fi

read -r -a presets <<<"${ZAV_PRESETS:-${all_presets[*]}}"
((${#presets[@]})) || { echo "test.sh: ZAV_PRESETS names no preset" >&2; exit 2; }
for p in "${presets[@]}"; do
  [[ " ${all_presets[*]} " == *" $p "* ]] || {
    echo "test.sh: unknown preset '$p' (known: ${all_presets[*]})" >&2
    exit 2
  }
done

bash scripts/install_deps.sh

# The Windows tests run their scripted units through a native relay from the linux build.
builds=("${presets[@]}")
if [[ " ${presets[*]} " == *" windows "* && " ${presets[*]} " != *" linux "* ]]; then
  builds=(linux "${builds[@]}")
fi

declare -A broken=()
for p in "${builds[@]}"; do
  echo "=== build $p"
  cmake --preset "$p" && cmake --build --preset "$p" -j "$(nproc)" || broken[$p]="build failed"
done

to_test=()
for p in "${presets[@]}"; do
  if [[ $p == windows && -n "${broken[linux]:-}" && -z "${broken[windows]:-}" ]]; then
    broken[windows]="not run: needs the linux build"
  fi
  [[ -n "${broken[$p]:-}" || " ${build_only[*]} " == *" $p "* ]] || to_test+=("$p")
done

results=$(mktemp -d "${TMPDIR:-/tmp}/zav-test.XXXXXX")
trap 'rm -rf "$results"' EXIT
# Each preset's tests run in a private network of their own (the Windows build's with a
# Wine prefix of its own), so presets may run side by side: up to ZAV_PRESET_JOBS at once,
# by default one per six CPUs. A preset's output is printed whole once it has ended.
preset_jobs=${ZAV_PRESET_JOBS:-$(($(nproc) / 6))}
((preset_jobs >= 1)) || preset_jobs=1
run_preset() {
  local p=$1 wine=()
  [[ $p == windows ]] && wine=(--wine)
  bash scripts/private_network.sh "${wine[@]}" -- bash "$root/scripts/test.sh" --run-tests "$results" "$p" \
    >"$results/$p.out" 2>&1 || echo "test.sh: the private network run of $p failed (exit $?)" >>"$results/$p.out"
}
running=()
print_done() {
  local still=() p
  for p in "${running[@]}"; do
    if [[ -e "$results/$p.done" ]]; then cat "$results/$p.out"; else still+=("$p"); fi
  done
  running=("${still[@]}")
}
for p in "${to_test[@]}"; do
  while ((${#running[@]} >= preset_jobs)); do
    wait -n || true
    print_done
  done
  (run_preset "$p"; touch "$results/$p.done") &
  running+=("$p")
done
while ((${#running[@]})); do
  wait -n || true
  print_done
done

# A short fault soak of the tools over the linux build (and the windows build under Wine when
# its tests ran): 9 native and 3 Wine runs, 3 at once, writes at a tenth of the full soak's
# loss so that each takes seconds, not the 2 s status polls of a lossy write; about a minute.
soak_builds=()
[[ " ${to_test[*]} " == *" linux "* ]] && soak_builds+=(native)
[[ " ${to_test[*]} " == *" windows "* ]] && soak_builds+=(wine)
soak_rc=none
if ((${#soak_builds[@]})) && [[ ${ZAV_TEST_SOAK:-1} == 1 ]]; then
  echo "=== soak ${soak_builds[*]}"
  soak_rc=0
  ZAV_SOAK_NO_BUILD=1 ZAV_SOAK_BUILDS="${soak_builds[*]}" ZAV_SOAK_JOBS=3 ZAV_SOAK_WRITE_FAULT=0.0001 \
    bash scripts/soak.sh "${ZAV_TEST_SOAK_RUNS:-9}" "${ZAV_TEST_SOAK_WINE_RUNS:-3}" 2>&1 | tee "$results/soak.log" ||
    soak_rc=$?
fi

# Summary: a line per preset, then the totals over all of them.
echo "=== summary"
passed=0 failed=0 ok=1
for p in "${presets[@]}"; do
  if [[ -n "${broken[$p]:-}" ]]; then
    echo "$p: ${broken[$p]}"
    ok=0
    continue
  fi
  if [[ " ${build_only[*]} " == *" $p "* ]]; then
    echo "$p: built (build only)"
    continue
  fi
  rc=$(cat "$results/$p.rc" 2>/dev/null) || rc=missing
  # ctest's closing line: "NN% tests passed, F tests failed out of T"
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$results/$p.log" 2>/dev/null | tail -n 1) || true
  if [[ "$line" =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    f=${BASH_REMATCH[1]} t=${BASH_REMATCH[2]}
    passed=$((passed + t - f)) failed=$((failed + f))
    echo "$p: $((t - f)) passed, $f failed (ctest exit $rc)"
  else
    echo "$p: no test results (ctest exit $rc)"
  fi
  [[ "$rc" == 0 ]] || ok=0
done
if [[ $soak_rc != none ]]; then
  sed -n 's/^\(native\|wine\): \([0-9]* identical, .* crashed\)$/soak \1: \2/p' "$results/soak.log"
  [[ $soak_rc == 0 ]] || { echo "soak: not every run identical (exit $soak_rc)"; ok=0; }
fi
echo "Summary: $passed passed, $failed failed"
((ok))
