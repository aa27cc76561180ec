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

# A write counts as progressing while the unit acknowledges its pieces: one
# slower than --timeout ends complete. One whose unit stops answering (the
# simulator stopped) times out, and its record says how far the unit
# acknowledged and which LBAs may have changed, as the served file shows.
json() { python3 -c 'import glob, json, sys; d = json.load(open(sorted(glob.glob(sys.argv[1]))[-1])); print(eval(sys.argv[2], {"d": d}))' "$@"; }
e2e_disk slow.img --size 1M --pattern-seed 21
e2e_disk served_cut.img --size 8M
cp served_cut.img served_cut.orig
e2e_disk cut_src.img --size 8M --pattern-seed 22
e2e_sim_start --size 8M --rate 400 --pace-replies
e2e_zavimage slow write --unit 0 -i slow.img --timeout 1
e2e_expect_rc slow 0
e2e_sim_stop
# The requests the record counts are those the unit received.
unit_writes=$(sed -n 's/^zavsim: write requests received: \([0-9]*\)$/\1/p' sim.log | tail -n 1)
[[ $(json 'slow.img.write-*.json' 'd["library_requests"]') == "$unit_writes" ]] ||
  e2e_fail "the write record counts $(json 'slow.img.write-*.json' 'd["library_requests"]') requests, the unit received $unit_writes"
e2e_sim_start --image served_cut.img --rate 3000 --pace-replies
e2e_zavimage_start cut write --unit 0 -i cut_src.img --timeout 2
written_some() {
  e2e_bg_running || e2e_fail "the write ended before the unit was stopped"
  cmp -s <(dd if=served_cut.img bs=512 skip=1000 count=1 2>/dev/null) <(dd if=cut_src.img bs=512 skip=1000 count=1 2>/dev/null)
}
e2e_wait_for 30 "the write to pass LBA 1000" written_some
kill -STOP "$E2E_SIM_PID"
rc=0
wait "$E2E_BG_PID" || rc=$?
E2E_BG_PID=
kill -CONT "$E2E_SIM_PID"
e2e_sim_stop
((rc == 8)) || e2e_fail "a write to a stopped unit: exit status $rc, expected 8 (timeout)"
read -r acked from upto < <(json 'cut_src.img.write-*.json' '"%d %d %d" % (d["disk_changed"]["acknowledged_sectors"], d["disk_changed"]["from_lba"], d["disk_changed"]["up_to_lba"])') ||
  e2e_fail "the record of the cut write says nothing of the disk: $(json 'cut_src.img.write-*.json' 'd["reason"]')"
((acked > 1000 && from == 0 && upto >= acked && upto < acked + 8)) || e2e_fail "cut write: acknowledged $acked, changed $from..$upto"
json 'cut_src.img.write-*.json' 'd["reason"]' | grep -q "may have been changed from LBA 0 up to LBA $upto" ||
  e2e_fail "cut write's reason: $(json 'cut_src.img.write-*.json' 'd["reason"]')"
cmp -s -n $((acked * 512)) served_cut.img cut_src.img || e2e_fail "the sectors the unit acknowledged do not hold the image"
cmp -s <(tail -c +$(((upto + 1) * 512 + 1)) served_cut.img) <(tail -c +$(((upto + 1) * 512 + 1)) served_cut.orig) ||
  e2e_fail "sectors past LBA $upto changed"
e2e_log "a slow write completes; a cut one records $acked sectors acknowledged, LBA 0..$upto possibly changed"
