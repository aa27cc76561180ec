#!/usr/bin/env bash
# The README's host example (read_range: open, list, connect to unit 0, read
# 2048 sectors from LBA 0, drain the blocks) against a simulated unit: exit 0,
# and its block lines cover LBA 0..2047 in order.
#   read_range.sh COMMON... -- [ZAVSIM FLAGS...]
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"
e2e_init "$@"
set -- "${E2E_ARGS[@]}"
[[ -f $E2E_READ_RANGE ]] || e2e_fail "read_range not found at '$E2E_READ_RANGE'"

e2e_sim_start --size 16M --text1 EXAMPLE "$@"
e2e_run example "$E2E_READ_RANGE"
e2e_sim_stop
e2e_expect_rc example 0
out=$(tr -d '\r' <example.out)
grep -q '^unit 0: EXAMPLE Simulated unit 127.0.0.5' <<<"$out" || e2e_fail "the example did not list unit 0"
grep -q '^result 0$' <<<"$out" || e2e_fail "the example did not print 'result 0'"
# The library's own lines share the stream and may run on before a block line.
next=0
while read -r lba count; do
  ((lba == next)) || e2e_fail "a block starts at LBA $lba, expected $next"
  next=$((lba + count))
done < <(grep -o 'block: LBA [0-9]*, [0-9]* sectors' <<<"$out" | awk '{ print $3 + 0, $4 }')
((next == 2048)) || e2e_fail "the blocks end at LBA $next, expected 2048"
e2e_log "the example read LBA 0..2047 in blocks and ended with result 0"
