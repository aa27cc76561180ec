#!/usr/bin/env bash
# Several units at once: one zavsim serves two units with different disks;
# 'read --unit all -o disk{unit}.img' images each into its own files, and each
# image equals the disk of the unit its log names. Without {unit} the read is
# refused before anything is written. Natively also: Ctrl+C (SIGINT to the
# parent) cancels both, each saves its map, and --resume completes both.
#   multi_unit.sh COMMON... -- MIB [ZAVSIM FLAGS...]
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"
e2e_init "$@"
set -- "${E2E_ARGS[@]}"
mib=$1
shift
sectors=$((mib * 2048))
units=("127.0.0.5 1001 UNIT-A" "127.0.0.6 2002 UNIT-B")

sim_flags=()
declare -A sha
for u in "${units[@]}"; do
  read -r addr seed text <<<"$u"
  unit_flags=(--unit "$addr" --size "${mib}M" --pattern-seed "$seed")
  e2e_disk "$text.img" "${unit_flags[@]}"
  sha[$text]=$(e2e_sha "$text.img")
  rm -f "$text.img"
  sim_flags+=("${unit_flags[@]}" --text1 "$text")
done

# Each image N holds the disk of the unit that its log says unit N is.
expect_images() {
  local prefix=$1 i text runs
  for i in 0 1; do
    zcat "$prefix$i.img.log.gz" >/dev/null || e2e_fail "zcat cannot read $prefix$i.img.log.gz whole"
    text=$(zcat "$prefix$i.img.log.gz" | tr -d '\r' | sed -n "s/^[0-9T:.-]*Z zavimage: unit $i: \"\(UNIT-[AB]\)\".*/\1/p" | head -n 1)
    [[ -n $text ]] || e2e_fail "$prefix$i.img.log.gz does not name the unit it imaged"
    [[ $(e2e_sha "$prefix$i.img") == "${sha[$text]}" ]] || e2e_fail "$prefix$i.img is not $text's disk"
    runs=$(e2e_map_runs "$prefix$i.img.map")
    [[ $runs == "0 $sectors +" ]] || e2e_fail "$prefix$i.img.map is not one finished run: $runs"
    seen[$text]=1
  done
  ((${#seen[@]} == 2)) || e2e_fail "the two images are not of the two units"
}

e2e_sim_start "${sim_flags[@]}" "$@"
e2e_zavimage refused read --unit 0,1 --count "$sectors" -o disk.img
e2e_expect_rc refused 2
e2e_err refused | grep '{unit}' >/dev/null || e2e_fail "the refusal does not say that {unit} is missing"
[[ ! -e disk.img && ! -e disk.img.map ]] || e2e_fail "a refused read left files"

# One unit: {unit} names its image too.
e2e_zavimage one read --unit 1 --count 16 -o 'one{unit}.img'
e2e_expect_rc one 0
[[ -s one1.img && -s one1.img.map ]] || e2e_fail "read --unit 1 -o 'one{unit}.img' did not write one1.img"

e2e_zavimage both read --unit all --count "$sectors" -o 'disk{unit}.img'
e2e_expect_rc both 0
declare -A seen=()
expect_images disk
for i in 0 1; do
  e2e_err both | grep "^zavimage: unit $i: done, exit 0" >/dev/null || e2e_fail "no closing line for unit $i"
done
e2e_log "both units imaged at once; each image equals its unit's disk"
e2e_sim_stop

((E2E_WINE)) && exit 0
# Ctrl+C: paced so that the read is still running when it comes.
e2e_sim_start "${sim_flags[@]}" --rate 3000
both_progress() {
  e2e_bg_running || e2e_fail "zavimage ended before the interrupt"
  local i
  for i in 0 1; do
    [[ -s int$i.img.map ]] && e2e_map_runs "int$i.img.map" | grep ' +$' >/dev/null || return 1
  done
}
e2e_zavimage_start int read --unit 0,1 --count "$sectors" -o 'int{unit}.img'
e2e_wait_for 30 "both maps to show sectors read" both_progress
kill -INT "$E2E_BG_PID"
rc=0
e2e_wait_for 30 "zavimage to end after the interrupt" eval '! e2e_bg_running'
wait "$E2E_BG_PID" || rc=$?
E2E_BG_PID=
((rc == 9)) || e2e_fail "interrupted: exit status $rc, expected 9"
for i in 0 1; do
  e2e_map_runs "int$i.img.map" | grep ' ?$' >/dev/null || e2e_fail "unit $i had finished before the interrupt"
  zcat "int$i.img.log.gz" | tr -d '\r' | grep 'interrupt' >/dev/null || e2e_fail "unit $i's log does not tell of the interrupt"
done
e2e_zavimage resumed read --unit 0,1 -o 'int{unit}.img' --resume
e2e_sim_stop
e2e_expect_rc resumed 0
declare -A seen=()
expect_images int
e2e_log "interrupted both, maps saved, resumed both to complete images"

# Lost announcements: each child asks its unit to announce itself again while
# it waits (with these seeds a child that asked once missed its unit). Units
# with the same first text: the progress lines tell them apart by the second,
# and each record holds the command line as typed, not the child's.
for seed in 1 14; do
  : >sim.log
  e2e_sim_start --unit 127.0.0.5 --size 1M --unit 127.0.0.6 --size 1M --loss 0.3 --seed "$seed" "$@"
  e2e_zavimage "lossy$seed" read --unit all --count 64 -o "lossy$seed-{unit}.img" --wait 3000
  e2e_sim_stop
  e2e_expect_rc "lossy$seed" 0
done
labels=$(e2e_err lossy1 | sed -n 's/^zavimage: unit [01] (\(.*\)): .*/\1/p' | sort -u | wc -l)
((labels == 2)) || e2e_fail "the progress lines do not tell the units apart: $(e2e_err lossy1 | grep '^zavimage: unit' | tail -n 2)"
typed=$(python3 -c 'import json; print(json.load(open("lossy1-0.img.json"))["command_line"])')
[[ $typed == "zavimage read --unit all --count 64 -o lossy1-{unit}.img --wait 3000" ]] ||
  e2e_fail "the child's record holds '$typed', not the command line as typed"
e2e_log "lost announcements: every child found its unit; records hold the typed command line"
