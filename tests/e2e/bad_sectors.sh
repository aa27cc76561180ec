#!/usr/bin/env bash
# Reads a disk with bad sectors: the unit ends the read with its result code
# for them, zavimage calls it complete with N bad sectors (exit 13), the map
# marks exactly those sectors '-', the status file holds their status bytes,
# and all data equal the disk's (a unit streams bad sectors' data unchanged).
#   bad_sectors.sh COMMON... -- MIB [ZAVSIM FLAGS...]
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"
e2e_init "$@"
set -- "${E2E_ARGS[@]}"
mib=$1
shift
sectors=$((mib * 2048))
# zavsim's --bad arguments: LBA[-LBA2]:STATUS
bad=(100-103:0x35 5000:0x7)
result=257 # zavsim's code for a read that touched a bad sector (0x0101)

sim_flags=()
expected_runs=
expected_status=status.expected
head -c "$sectors" /dev/zero >"$expected_status"
next=0
bad_count=0
for b in "${bad[@]}"; do
  sim_flags+=(--bad "$b")
  range=${b%%:*} status=$((${b#*:}))
  first=${range%-*} last=${range#*-}
  if ((first > next)); then expected_runs+="$next $((first - next)) +"$'\n'; fi
  expected_runs+="$first $((last - first + 1)) -"$'\n'
  next=$((last + 1))
  bad_count=$((bad_count + last - first + 1))
  for ((s = first; s <= last; ++s)); do
    printf "\\x$(printf %02x "$status")" | dd of="$expected_status" bs=1 seek="$s" conv=notrunc status=none
  done
done
if ((next < sectors)); then expected_runs+="$next $((sectors - next)) +"$'\n'; fi

e2e_disk source.img --size "${mib}M"
want=$(e2e_sha source.img)
e2e_sim_start --size "${mib}M" "${sim_flags[@]}" "$@"
e2e_zavimage read read --unit 0 --count "$sectors" -o disk.img
e2e_sim_stop

e2e_expect_rc read 13
e2e_expect_result read "$result"
e2e_err read | grep "^zavimage: outcome: COMPLETE WITH $bad_count BAD SECTORS\$" >/dev/null ||
  e2e_fail "zavimage did not call the image complete with $bad_count bad sectors"
[[ $(python3 -c 'import json; d = json.load(open("disk.img.json")); print(d["result"], d["exit_code"])') == \
   "complete with bad sectors 13" ]] || e2e_fail "the record does not say complete with bad sectors, exit 13"
e2e_err read | grep "^zavimage: sectors: $sectors received ($bad_count with a non-zero status byte), 0 missing" >/dev/null ||
  e2e_fail "zavimage did not report all $sectors sectors received, $bad_count of them bad"
runs=$(e2e_map_runs disk.img.map)
[[ $runs == "${expected_runs%$'\n'}" ]] || e2e_fail "map runs differ; expected:"$'\n'"$expected_runs"got:$'\n'"$runs"
cmp disk.img.status "$expected_status" || e2e_fail "the status file differs from the bad sectors' status bytes"
cmp disk.img source.img || e2e_fail "the image's data differ from the disk's"
[[ $(e2e_printed_sha read) == "$want" ]] || e2e_fail "zavimage printed another SHA-256 than the disk's $want"
e2e_log "bad sectors marked with their status bytes, result $result, complete with $bad_count bad sectors, data identical"
