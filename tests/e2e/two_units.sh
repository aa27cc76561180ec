#!/usr/bin/env bash
# Two units with different disks and texts: 'zavimage list' shows both, and
# imaging the second one by its index gives the second disk.
#   two_units.sh COMMON... -- MIB [ZAVSIM FLAGS...]
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"
e2e_init "$@"
set -- "${E2E_ARGS[@]}"
mib=$1
shift
sectors=$((mib * 2048))
# address pattern-seed text1
units=("127.0.0.5 1001 UNIT-A" "127.0.0.6 2002 UNIT-B")

sim_flags=()
declare -A sha
for u in "${units[@]}"; do
  read -r addr seed text <<<"$u"
  unit_flags=(--unit "$addr" --size "${mib}M" --pattern-seed "$seed")
  e2e_disk "$text.img" "${unit_flags[@]}"
  sha[$text]=$(e2e_sha "$text.img")
  sim_flags+=("${unit_flags[@]}" --text1 "$text")
done
[[ ${sha[UNIT-A]} != "${sha[UNIT-B]}" ]] || e2e_fail "the two units' disks are equal"

e2e_sim_start "${sim_flags[@]}" "$@"
e2e_zavimage list list
e2e_expect_rc list 0
# Table rows: index zav_text1 zav_text2 ...; zav_text2 names the address.
rows=$(e2e_err list | awk '$1 ~ /^[0-9]+$/ { print $1, $2, $5 }')
[[ $(wc -l <<<"$rows") == "${#units[@]}" ]] || e2e_fail "list shows other than ${#units[@]} units: $rows"
for u in "${units[@]}"; do
  read -r addr seed text <<<"$u"
  grep -qx "[0-9]* $text $addr" <<<"$rows" || e2e_fail "list does not show $text at $addr: $rows"
done
index=$(awk '$2 == "UNIT-B" { print $1 }' <<<"$rows")

e2e_zavimage read read --unit "$index" --count "$sectors" -o disk.img
e2e_sim_stop
e2e_err read | grep "^zavimage: unit $index: \"UNIT-B\"" >/dev/null ||
  e2e_fail "read did not connect to UNIT-B as unit $index"
e2e_expect_image read disk.img "${sha[UNIT-B]}" "$sectors"
e2e_log "both units listed; unit $index imaged as UNIT-B's disk"
