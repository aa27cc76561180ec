#!/usr/bin/env bash
# What 'zavimage write' takes: an image as a split set (by its name) and as
# an E01 (through libewf) is written whole and read back equal; a lone
# segment and an E01 under another name are refused before the unit is
# written; natively a large write takes the memory of its chunk, not of the
# image.
#   write_sources.sh COMMON... -- MIB [ZAVSIM FLAGS...]
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"
e2e_init "$@"
set -- "${E2E_ARGS[@]}"
mib=$1
shift
sectors=$((mib * 2048))
writes_seen() { sed -n 's/^zavsim: write requests received: \([0-9]*\)$/\1/p' sim.log | tail -n 1; }

e2e_disk orig.img --size "${mib}M"
e2e_disk new.img --size "${mib}M" --pattern-seed 12345
old_sha=$(e2e_sha orig.img)

# A split set and an E01 of the disk, written over new.img's data.
e2e_sim_start --image orig.img "$@"
e2e_zavimage split read --unit 0 --count "$sectors" -o parts.img --split 3M --hash sha256
e2e_expect_rc split 0
e2e_zavimage ewf read --unit 0 --count "$sectors" -o disk --format ewf --hash md5
e2e_expect_rc ewf 0
e2e_sim_stop
for source in parts.img disk.E01; do
  cp new.img target.img
  : >sim.log
  e2e_sim_start --image target.img "$@"
  e2e_zavimage "write_$source" write --unit 0 -i "$source" --verify
  e2e_sim_stop
  e2e_expect_rc "write_$source" 0
  [[ $(e2e_sha target.img) == "$old_sha" ]] || e2e_fail "writing $source did not put the disk's data on the unit"
  e2e_err "write_$source" | grep '^zavimage: verification: match' >/dev/null || e2e_fail "write -i $source --verify did not match"
done
e2e_log "a split set and an E01 written whole, read back equal"

# A lone segment, and an E01 by another name: refused, nothing written.
cp disk.E01 disk.bin
cp new.img target.img
: >sim.log
e2e_sim_start --image target.img "$@"
for bad in parts.img.001 parts.img.002 disk.bin; do
  e2e_zavimage "refuse_$bad" write --unit 0 -i "$bad"
  e2e_expect_rc "refuse_$bad" 5
done
e2e_sim_stop
[[ $(writes_seen) == 0 ]] || e2e_fail "a refused write sent $(writes_seen) write request(s)"
e2e_err refuse_parts.img.001 | grep "one segment of the split image 'parts.img'" >/dev/null || e2e_fail "no reason for the lone segment"
e2e_err refuse_disk.bin | grep 'Expert Witness' >/dev/null || e2e_fail "no reason for the renamed E01"

# Natively: the memory a write takes is its chunk's, not the image's. Not in
# the sanitizer builds (ctest says so), whose shadow memory and quarantine
# are most of it.
if ((!E2E_WINE)) && [[ ${ZAV_E2E_SANITIZED:-0} != 1 ]]; then
  e2e_disk big.img --size 96M --pattern-seed 7
  e2e_sim_start --size 96M --rate 0
  /usr/bin/time -f '%M' -o big.rss "$E2E_ZAVIMAGE" write --unit 0 -i big.img --hash none >big.out 2>big.err ||
    e2e_fail "the 96 MiB write failed: $(tail -n 3 big.err)"
  e2e_sim_stop
  rss_kib=$(tail -n 1 big.rss)
  ((rss_kib < 80 * 1024)) || e2e_fail "a 96 MiB write took $((rss_kib / 1024)) MiB of memory"
  e2e_log "a 96 MiB write in $((rss_kib / 1024)) MiB of memory"
fi
