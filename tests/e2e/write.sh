#!/usr/bin/env bash
# Writes an image that differs from the unit's disk with 'zavimage write',
# reads the range back and checks it equals what was written; the unit serves
# a raw file, which must hold the written image once zavsim has stopped; the
# write leaves its record (the digests of the data sent) and its log.
#   write.sh COMMON... -- SIZE [--sim-log REGEX]... [--] [ZAVSIM FLAGS...]
# SIZE is in MiB, or in KiB with a K after it. Each --sim-log REGEX must
# match a line of zavsim's log, which shows that the faults asked for did
# happen.
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"
e2e_init "$@"
set -- "${E2E_ARGS[@]}"
size=$1
shift
case $size in
  *K) bytes=$((${size%K} * 1024)) ;;
  *) bytes=$((size * 1024 * 1024)) size=${size}M ;;
esac
expect_log=()
while (($#)); do
  case $1 in
    --sim-log) expect_log+=("$2"); shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
sectors=$((bytes / 512))
json() { python3 -c 'import glob, json, sys; d = json.load(open(sorted(glob.glob(sys.argv[1]))[-1])); print(eval(sys.argv[2], {"d": d}))' "$@"; }

e2e_disk served.img --size "$size"
e2e_disk new.img --size "$size" --pattern-seed 12345
old_sha=$(e2e_sha served.img)
new_sha=$(e2e_sha new.img)
[[ $old_sha != "$new_sha" ]] || e2e_fail "the two generated disks are equal"

e2e_sim_start --image served.img "$@"
e2e_zavimage write write --unit 0 -i new.img
e2e_expect_rc write 0
e2e_expect_result write 0
[[ $(json 'new.img.write-*.json' 'd["result"], d["hashes_of_data_sent"]["sha256"], d["bytes_written"]') == \
   "('complete', '$new_sha', $bytes)" ]] || e2e_fail "the write's record: $(cat new.img.write-*.txt)"
ls new.img.write-*.log.gz >/dev/null || e2e_fail "the write left no log"
e2e_zavimage readback read --unit 0 --count "$sectors" -o back.img
e2e_sim_stop
e2e_expect_image readback back.img "$new_sha" "$sectors"
cmp -s served.img new.img || e2e_fail "the unit's image file does not hold the written image"
for re in "${expect_log[@]}"; do
  grep -Eq -- "$re" sim.log || e2e_fail "zavsim's log has no line matching '$re'"
done
e2e_log "wrote and read back $size identical ($new_sha)"
