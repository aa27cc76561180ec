#!/usr/bin/env bash
# What a resume trusts, and a unit that vanishes mid-read. An 8 MiB read with
# a digest per 512 KiB is killed (SIGKILL) midway; copies of what it left:
#  - one byte flipped in a window whose digest the map keeps: refused (exit 6),
#    the image file changed after it was written (raw, and an E01's working
#    copy);
#  - one byte flipped in the part read after the last whole window: refused,
#    the unit's data differ from the image there;
#  - against another disk that shares with it the first MiB and the bytes
#    around where the read stopped (a common boot area, zeros there): refused,
#    the samples spread over the rest differ (a check of the first and last
#    sectors read would have taken it for the same disk);
#  - untouched, against the same disk: resumed to an image equal to the disk.
# Then a unit killed mid-read that comes back at the same address: with the
# same disk the read ends complete; with another disk, incomplete (exit 6),
# its image mixing two disks.
#   resume_checks.sh COMMON... -- [ZAVSIM FLAGS...]   (ZAVSIM FLAGS: pacing)
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"
e2e_init "$@"
set -- "${E2E_ARGS[@]}"
sectors=16384
window=$((512 << 10))
trap 'echo "[$E2E_NAME] FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
json() { python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); print(eval(sys.argv[2], {"d": d}))' "$@"; }
# Good sectors in the map, counted from LBA 0 in one run (an in-order stream).
good_sectors() { e2e_map_runs "$1" | awk 'NR == 1 && $3 == "+" { print $2 } NR == 1 && $3 != "+" { print 0 }'; }
flip_byte() {  # FILE OFFSET
  python3 - "$@" <<'PY'
import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(int(sys.argv[2])); b = f.read(1); f.seek(int(sys.argv[2])); f.write(bytes([b[0] ^ 0x5A]))
PY
}

e2e_disk source.img --size 8M
want=$(e2e_sha source.img)
e2e_disk other.img --size 8M --pattern-seed 99

# One interrupted acquisition per format, killed once its map keeps the
# digest of the third window.
interrupted() {  # NAME FORMAT
  local name=$1 format=$2 g=0
  # Paced slowly enough to be killed midway, natively and under Wine.
  e2e_sim_start --size 8M --rate 3000
  e2e_zavimage_start "$name" read --unit 0 --count "$sectors" -o "$name" --format "$format" --hash-window 512K
  read_enough() {
    e2e_bg_running || e2e_fail "zavimage ended before it was killed"
    [[ -s $name.map ]] && grep -q '^# zavimage window: 2 ' "$name.map"
  }
  e2e_wait_for 60 "three windows read" read_enough
  e2e_zavimage_kill
  e2e_sim_stop
  g=$(good_sectors "$name.map")
  ((g < sectors)) || e2e_fail "$name: the read had finished before it was killed"
  e2e_log "$name killed with $g sectors read; windows kept: $(grep -c '^# zavimage window:' "$name.map")"
}
copy_set() {  # FROM TO
  local f
  for f in "$1"*; do cp "$f" "$2${f#"$1"}"; done
}

interrupted cut raw
good=$(good_sectors cut.map)
copy_set cut flip1; copy_set cut flip2; copy_set cut twin; copy_set cut same
# Another disk: the same first MiB and the same 128 KiB on either side of
# where the read stopped, other bytes between and after.
python3 - "$((good * 512))" <<'PY'
import sys
g = int(sys.argv[1]); k = 128 << 10
src = open("source.img", "rb").read(); twin = bytearray(open("other.img", "rb").read())
twin[:1 << 20] = src[:1 << 20]
twin[g - k:g + k] = src[g - k:g + k]
open("twin.img", "wb").write(twin)
PY
flip_byte flip1 100000
# In the part after the last whole window, where no window digest stands yet.
tail_at=$((good * 512 - 700))
((tail_at % window > 2000)) || tail_at=$((good * 512 - 100))
flip_byte flip2 "$tail_at"

e2e_sim_start --size 8M "$@"
e2e_zavimage flip1 read --unit 0 -o flip1 --resume
e2e_expect_rc flip1 6
e2e_err flip1 | grep 'differs from the data as they arrived in window 0 .*changed after it was written' >/dev/null ||
  e2e_fail "flip1: $(e2e_err flip1 | tail -n 2)"
e2e_zavimage flip2 read --unit 0 -o flip2 --resume
e2e_expect_rc flip2 6
e2e_err flip2 | grep 'on the unit differs from the image' >/dev/null || e2e_fail "flip2: $(e2e_err flip2 | tail -n 2)"
[[ $(json flip2.json 'd["result"], d["sessions"][-1]["result"]') == "('refused', 'refused')" ]] ||
  e2e_fail "flip2's record does not show the refused resume"
e2e_sim_stop

# The same announcement as the generated disk: only the data tell them apart.
e2e_sim_start --image twin.img --source1 "Generated disk" --source2 "8388608 bytes, 16384 sectors" "$@"
e2e_zavimage twin read --unit 0 -o twin --resume
e2e_sim_stop
e2e_expect_rc twin 6
e2e_err twin | grep 'on the unit differs from the image' >/dev/null || e2e_fail "twin: $(e2e_err twin | tail -n 2)"

e2e_sim_start --size 8M "$@"
e2e_zavimage same read --unit 0 -o same --resume
e2e_expect_image same same "$want" "$sectors"
json same.json 'd["sessions"][-1]["note"]' | grep 'checking [1-9][0-9]* window(s) of the image' >/dev/null ||
  e2e_fail "the resumed record does not say what was checked: $(json same.json 'd["sessions"][-1]["note"]')"
e2e_sim_stop

# The E01's working copy is checked the same way.
interrupted ecut ewf
flip_byte ecut.E01.part 100000
e2e_sim_start --size 8M "$@"
e2e_zavimage eflip read --unit 0 -o ecut --resume
e2e_sim_stop
e2e_expect_rc eflip 6
e2e_err eflip | grep 'changed after it was written' >/dev/null || e2e_fail "eflip: $(e2e_err eflip | tail -n 2)"
[[ ! -e ecut.E01 ]] || ! ewfverify -q ecut.E01 >/dev/null 2>&1 || e2e_fail "a refused E01 resume left a finished E01"

# A unit killed mid-read that comes back at its address.
comes_back() {  # NAME SEED-FLAGS...
  local name=$1 g=0
  shift
  e2e_sim_start --size 8M --rate 1500
  e2e_zavimage_start "$name" read --unit 0 --count "$sectors" -o "$name.img"
  read_some() {
    e2e_bg_running || e2e_fail "zavimage ended before the unit was killed"
    [[ -s $name.img.map ]] && g=$(good_sectors "$name.img.map") && ((g >= 2048))
  }
  e2e_wait_for 60 "1 MiB read" read_some
  kill -KILL "$E2E_SIM_PID"
  wait "$E2E_SIM_PID" 2>/dev/null || true
  E2E_SIM_PID=
  # Away for longer than the silence that makes zavimage check the unit.
  sleep 1.5
  e2e_sim_start --size 8M "$@"
  local rc=0
  e2e_wait_for 80 "the read to end" eval '! e2e_bg_running'
  wait "$E2E_BG_PID" || rc=$?
  E2E_BG_PID=
  e2e_sim_stop
  E2E_RC=$rc
}
comes_back back_same
e2e_expect_rc back_same 0
[[ $(e2e_sha back_same.img) == "$want" ]] || e2e_fail "back_same: the image differs from the disk"
e2e_err back_same | grep 'after the silence .* compared with the unit: equal' >/dev/null ||
  e2e_fail "back_same: the silence was not checked: $(e2e_err back_same | tail -n 4)"
comes_back back_other --pattern-seed 99
e2e_expect_rc back_other 6
[[ $(json back_other.img.json 'd["result"]') == incomplete ]] || e2e_fail "back_other's record: $(json back_other.img.json 'd["result"]')"
json back_other.img.json 'd["reason"]' | grep 'came back with another disk' >/dev/null ||
  e2e_fail "back_other: $(json back_other.img.json 'd["reason"]')"
# What the map calls read is the first disk's, every sector of it: the
# sectors that came after the change are not read.
runs=$(e2e_map_runs back_other.img.map | awk '$3 == "+"')
[[ -n $runs ]] || e2e_fail "back_other: the map holds no sector read"
while read -r lba n _; do
  cmp -s <(dd if=back_other.img bs=512 skip="$lba" count="$n" 2>/dev/null) \
         <(dd if=source.img bs=512 skip="$lba" count="$n" 2>/dev/null) ||
    e2e_fail "back_other: LBA $lba..$((lba + n - 1)) stands in the map as read but is not the first disk's"
done <<<"$runs"
e2e_log "flipped bytes, a twin disk and a unit back with another disk: refused; untouched and same disk: complete"
