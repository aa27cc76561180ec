#!/usr/bin/env bash
# Writes an image that differs from the unit's disk with 'zavimage write',
# reads the range back and checks it equals what was written; the unit serves
# a raw file, which must hold the written image once zavsim has stopped.
#   write.sh COMMON... -- MIB [ZAVSIM FLAGS...]
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"
e2e_init "$@"
set -- "${E2E_ARGS[@]}"
mib=$1
shift
sectors=$((mib * 2048))

e2e_disk served.img --size "${mib}M"
e2e_disk new.img --size "${mib}M" --pattern-seed 12345
old_sha=$(e2e_sha served.img)
new_sha=$(e2e_sha new.img)
[[ $old_sha != "$new_sha" ]] || e2e_fail "the two generated disks are equal"

e2e_sim_start --image served.img "$@"
e2e_zavimage write write --unit 0 -i new.img
e2e_expect_rc write 0
e2e_expect_result write 0
e2e_zavimage readback read --unit 0 --count "$sectors" -o back.img
e2e_sim_stop
e2e_expect_image readback back.img "$new_sha" "$sectors"
[[ $(e2e_sha served.img) == "$new_sha" ]] || e2e_fail "the unit's image file does not hold the written image"
e2e_log "wrote and read back $mib MiB identical ($new_sha)"
