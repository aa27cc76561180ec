#!/usr/bin/env bash
# Images a generated disk of MIB MiB from a unit run with the given zavsim
# flags (faults, pacing) and checks the image against the disk's own image:
#   image.sh COMMON... -- MIB [--sim-log REGEX]... [-- ZAVSIM FLAGS...]
# Each --sim-log REGEX must match a line of zavsim's log, which shows that
# the faults asked for did happen.
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"
e2e_init "$@"
set -- "${E2E_ARGS[@]}"
mib=$1
shift
expect_log=()
while (($#)); do
  case $1 in
    --sim-log) expect_log+=("$2"); shift 2 ;;
    --) shift; break ;;
    *) e2e_fail "unknown argument '$1'" ;;
  esac
done
sectors=$((mib * 2048))

e2e_disk source.img --size "${mib}M"
want=$(e2e_sha source.img)
rm -f source.img

e2e_sim_start --size "${mib}M" "$@"
e2e_zavimage read read --unit 0 --count "$sectors" -o disk.img
e2e_sim_stop
e2e_expect_image read disk.img "$want" "$sectors"
for re in "${expect_log[@]}"; do
  grep -Eq -- "$re" sim.log || e2e_fail "zavsim's log has no line matching '$re'"
done
e2e_log "image of $mib MiB identical to the source ($want)"
