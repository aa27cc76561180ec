#!/usr/bin/env bash
# zavimage as an examiner uses it, against one 8 MiB unit:
#  - discovery survives lost announcements (asked again within --wait);
#  - read with case fields and --verify: MD5, SHA-1 and SHA-256 in the record
#    equal md5sum/sha1sum/sha256sum of the disk, the record's fields, the
#    case text exact; a split image (--split) whose segments form the disk,
#    and 'verify' on it;
#  - read, verify, list and summary send the unit no write request;
#  - a range past the disk's end is imaged up to the disk's last sector;
#  - a resume over a truncated image, or against another disk with the same
#    texts, is refused;
#  - write --verify reads back what it wrote; bad input gets exit 2 / 5.
#   forensic.sh COMMON... -- [ZAVSIM FLAGS...]
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"
e2e_init "$@"
set -- "${E2E_ARGS[@]}"
sectors=16384
# A command that fails outside a check ends the scenario (set -e): say which.
trap 'echo "[$E2E_NAME] FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR

json() { python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); print(eval(sys.argv[2], {"d": d}))' "$@"; }
writes_seen() { sed -n 's/^zavsim: write requests received: \([0-9]*\)$/\1/p' sim.log | tail -n 1; }
expect_no_writes() {
  local n
  n=$(writes_seen)
  [[ $n == 0 ]] || e2e_fail "$1: the unit received '${n:-no count}' write requests, expected 0"
}

e2e_disk source.img --size 8M
e2e_disk other.img --size 8M --pattern-seed 4242
md5=$(md5sum source.img | cut -d' ' -f1)
sha1=$(sha1sum source.img | cut -d' ' -f1)
sha256=$(e2e_sha source.img)

# Discovery under loss: with this seed the unit's first two announcements are lost.
e2e_sim_start --size 8M --loss 0.5 --seed 1 "$@"
e2e_zavimage list list --wait 4000
e2e_sim_stop
grep -m1 'type 2' sim.log | grep 'fault: lost' >/dev/null || e2e_fail "the first announcement was not lost; choose another seed"
e2e_expect_rc list 0
e2e_err list | grep -E '^0 +ZAV-SIM' >/dev/null || e2e_fail "list did not show the unit after lost announcements"
: >sim.log

e2e_sim_start --size 8M "$@"
notes=$'first line\nsecond "quoted" line\ttab \\ backslash'
e2e_zavimage read read --unit 0 --count "$sectors" -o disk.img --verify --case "2026-117" \
  --evidence "HDD #3, S/N 'WX1'" --examiner 'A. Examiner' --description "laptop disk" --notes "$notes"
e2e_expect_rc read 0
e2e_expect_image read disk.img "$sha256" "$sectors"
[[ $(json disk.img.json 'd["hashes"]["md5"]') == "$md5" ]] || e2e_fail "record MD5 differs from md5sum's $md5"
[[ $(json disk.img.json 'd["hashes"]["sha1"]') == "$sha1" ]] || e2e_fail "record SHA-1 differs from sha1sum's $sha1"
[[ $(json disk.img.json 'd["hashes"]["sha256"]') == "$sha256" ]] || e2e_fail "record SHA-256 differs from sha256sum's"
python3 - "$notes" <<'PY' || e2e_fail "the record's fields are wrong (above)"
import json, re, sys
d = json.load(open("disk.img.json"))
iso = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
checks = {
    "result": d["result"] == "complete" and d["unit_result"] == 0 and d["exit_code"] == 0 and d["banner"] == "COMPLETE",
    "no write": d["requests_sent"]["write"] == 0 and d["requests_sent"]["read"] >= 2
                and "no write request" in d["write_statement"],
    "evidence disk": d["evidence_disk"]["source_text1"] == d["unit"]["source_text1"]
                     and d["evidence_disk"]["sector_size"] == 512 and d["evidence_disk"]["bytes_acquired"] == 8388608,
    "session command line": d["sessions"][0]["command_line"] == d["command_line"]
                            and re.match(r"^[+-]\d\d:\d\d$", d["sessions"][0]["utc_offset"]),
    "case": d["case"] == {"case_number": "2026-117", "evidence": "HDD #3, S/N 'WX1'", "examiner": "A. Examiner",
                          "description": "laptop disk", "notes": sys.argv[1]},
    "unit": d["unit"]["index"] == 0 and d["unit"]["zav_text1"] == "ZAV-SIM" and "source_text2" in d["unit"],
    "range": d["range"] == {"first_lba": 0, "sector_count": 16384, "sector_size": 512, "bytes": 8388608},
    "sectors": d["sectors"] == {"good": 16384, "bad": 0, "unread": 0} and d["bad_ranges"] == [],
    "session": len(d["sessions"]) == 1 and iso.match(d["sessions"][0]["start"]) and iso.match(d["sessions"][0]["end"]),
    "bytes": d["bytes_received"] == 8388608 and d["average_rate_bytes_per_s"] > 0,
    "verification": d["verification"]["result"] == "match" and d["verification"]["hashes"] == d["hashes"],
    "versions": d["tool"]["version"] != "" and d["library"]["version"] != "",
    "command line": "--case 2026-117" in d["command_line"],
}
bad = [k for k, ok in checks.items() if not ok]
if bad:
    print("record fields wrong:", bad, json.dumps(d, indent=1), file=sys.stderr)
    sys.exit(1)
PY
tr -d '\r' <disk.img.txt | grep -F 'first line\x0asecond "quoted" line\x09tab \\ backslash' >/dev/null ||
  e2e_fail "the text record does not show the notes escaped on one line"

e2e_zavimage split read --unit 0 --count "$sectors" -o split.img --split 3M --hash sha256,md5
e2e_expect_rc split 0
[[ $(stat -c %s split.img.001):$(stat -c %s split.img.002):$(stat -c %s split.img.003) == 3145728:3145728:2097152 ]] ||
  e2e_fail "split segments have the wrong sizes: $(ls -l split.img.*)"
[[ ! -e split.img.004 && ! -e split.img ]] || e2e_fail "split wrote more files than its three segments"
[[ $(cat split.img.001 split.img.002 split.img.003 | sha256sum | cut -d' ' -f1) == "$sha256" ]] ||
  e2e_fail "the segments together differ from the disk"
[[ $(json split.img.json 'list(d["hashes"])') == "['sha256', 'md5']" ]] || e2e_fail "--hash did not choose the digests"
e2e_zavimage verify_split verify --unit 0 -i split.img
e2e_expect_rc verify_split 0
e2e_zavimage verify_raw verify --unit 0 -i disk.img
e2e_expect_rc verify_raw 0
e2e_zavimage summary summary --unit 0
e2e_expect_rc summary 0

# 100 sectors past the end: every sector of the disk arrives, the rest stays
# unread: incomplete, exit 11, the reason naming the refused sectors.
e2e_zavimage pastend read --unit 0 --count $((sectors + 100)) -o past.img
((E2E_RC == 11)) || e2e_fail "pastend: exit status $E2E_RC, expected 11 (sectors of the range never arrived)"
[[ $(json past.img.json 'd["result"], d["reason"].startswith("100 sectors never arrived")') == "('incomplete', True)" ]] ||
  e2e_fail "pastend: the record does not say incomplete with its reason: $(json past.img.json 'd["result"], d["reason"]')"
e2e_err pastend | grep "^zavimage: sectors: $sectors received (0 with a non-zero status byte), 100 missing" >/dev/null ||
  e2e_fail "the read past the end did not reach the disk's last sector"
cmp -n 8388608 past.img source.img || e2e_fail "the image of the range past the end differs from the disk"

# A truncated image is not padded with zeros on resume.
cp disk.img.map trunc.img.map
cp disk.img.status trunc.img.status
head -c 1000 disk.img >trunc.img
e2e_zavimage truncated read --unit 0 -o trunc.img --resume
e2e_expect_rc truncated 6
[[ $(stat -c %s trunc.img) == 1000 ]] || e2e_fail "the refused resume changed the truncated image"
e2e_sim_stop
expect_no_writes "read, verify, list and summary"

# Another disk behind the same texts: the resume compares samples and refuses.
: >sim.log
e2e_sim_start --size 8M --pattern-seed 4242 "$@"
e2e_zavimage otherdisk read --unit 0 -o disk.img --resume
e2e_expect_rc otherdisk 6
e2e_err otherdisk | grep 'differs from the image' >/dev/null || e2e_fail "the resume against another disk gave no reason"
[[ $(e2e_sha disk.img) == "$sha256" ]] || e2e_fail "the refused resume changed the image"
[[ $(json disk.img.json 'd["sessions"][-1]["result"]') == refused ]] || e2e_fail "the record does not show the refused resume"

# Bad input: a clear message and exit 2, or 5 for files in the way.
bad_inputs=("--hash md5,crc32" "--hash ''" "--split 0" "--split 100" "--split 1X")
# Windows hands the program its command line in UTF-16, where any byte of the
# code page is a character: only the native build can be given broken UTF-8.
((E2E_WINE)) || bad_inputs+=("--examiner $(printf '\xff')")
for bad_args in "${bad_inputs[@]}"; do
  eval "args=($bad_args)"
  e2e_zavimage bad read --unit 0 --count 8 -o bad.img "${args[@]}"
  e2e_expect_rc "bad input $bad_args" 2
  [[ ! -e bad.img ]] || e2e_fail "bad input $bad_args created the image"
done
e2e_zavimage exists read --unit 0 --count 8 -o disk.img
e2e_expect_rc exists 5
mkdir -p blocked.img.json
e2e_zavimage blocked read --unit 0 --count 8 -o blocked.img --force
e2e_expect_rc blocked 5
e2e_err blocked | grep -F 'blocked.img.json' >/dev/null || e2e_fail "the unwritable record was not named"

# Room, natively, where a small file system can be mounted for this run
# alone: a read that cannot fit is refused before anything is touched (exit
# 12, no file made); one whose disk fills up mid-read (another writer takes
# the room) ends incomplete, exit 12, map and record saved, every sector the
# map calls good holding the disk's data; the same for an E01, which leaves
# no E01 that could pass for finished.
if ((!E2E_WINE)) && unshare -m true 2>/dev/null; then
  mkdir -p small kept
  e2e_sim_stop
  e2e_sim_start --size 8M --pattern-seed 4242 --rate 2500 "$@"
  e2e_log "zavimage read into small file systems"
  rc=0
  unshare -m bash -c 'set -u
    mount -t tmpfs -o size=6m zavfull small || exit 97
    timeout 60 "$1" read --unit 0 --count 16384 -o small/refused.img >refused.out 2>refused.err; echo $? >refused.rc
    ls small >refused.ls
    umount small
    for format in raw ewf; do
      size=14m; [[ $format == ewf ]] && size=24m
      mount -t tmpfs -o size=$size zavfull small || exit 97
      timeout 60 "$1" read --unit 0 --count 16384 -o small/full --format $format >full.$format.out 2>full.$format.err &
      pid=$!
      for ((i = 0; i < 600; ++i)); do
        [[ -s small/full.map ]] && grep -q " +$" small/full.map && break
        sleep 0.05
      done
      # Another writer takes the rest of the room.
      dd if=/dev/zero of=small/filler bs=1M 2>/dev/null || true
      wait $pid; echo $? >full.$format.rc
      cp small/full.map kept/full.$format.map; cp small/full.json kept/full.$format.json
      ls small >full.$format.ls
      [[ $format == raw ]] && cp --sparse=always small/full kept/full.raw.img
      umount small
    done' _ "$E2E_ZAVIMAGE" || rc=$?
  if ((rc == 97)); then
    e2e_log "no tmpfs mount here: the room cases are not run"
  else
    [[ $(cat refused.rc) == 12 ]] || e2e_fail "too small: exit status $(cat refused.rc), expected 12"
    grep -q "not enough room" refused.err || e2e_fail "too small: no clear refusal: $(cat refused.err)"
    [[ ! -s refused.ls ]] || e2e_fail "too small: the refused read left files: $(cat refused.ls)"
    for format in raw ewf; do
      [[ $(cat full.$format.rc) == 12 ]] || e2e_fail "full disk ($format): exit status $(cat full.$format.rc), expected 12: $(tail -n 3 full.$format.err)"
      [[ $(json kept/full.$format.json 'd["result"], d["reason"]') == "('incomplete', 'the destination is full')" ]] ||
        e2e_fail "full disk ($format): the record says $(json kept/full.$format.json 'd["result"], d["reason"]')"
      good=$(e2e_map_runs kept/full.$format.map | awk '$3 == "+" { n += $2 } END { print n + 0 }')
      ((good > 0 && good < sectors)) || e2e_fail "full disk ($format): the map claims $good good sectors"
      # The map's good sectors start at 0 in one run here (an in-order stream).
      first=$(e2e_map_runs kept/full.$format.map | awk "NR == 1")
      [[ $first == "0 $good +" ]] || e2e_fail "full disk ($format): the good sectors are not one run from 0: $first"
      ! grep -q '^full.E01$' full.$format.ls || e2e_fail "full disk ($format): an E01 was left: $(cat full.$format.ls)"
    done
    good=$(e2e_map_runs kept/full.raw.map | awk '$3 == "+" { n += $2 } END { print n + 0 }')
    cmp -n $((good * 512)) kept/full.raw.img other.img || e2e_fail "full disk: sectors the map calls good differ from the disk"
    e2e_log "room: refused up front with exit 12; full mid-read: exit 12, maps saved, records say incomplete (raw and E01)"
  fi
fi

# Natively: Ctrl+C mid-read leaves a record that says interrupted; the
# resume hashes the whole image at its end and says so, in a second session.
if ((!E2E_WINE)); then
  e2e_sim_stop
  e2e_sim_start --size 8M --rate 2500 "$@"
  map_shows_progress() {
    e2e_bg_running || e2e_fail "zavimage ended before the interrupt"
    [[ -s int.img.map ]] && e2e_map_runs int.img.map | grep ' +$' >/dev/null
  }
  e2e_zavimage_start int read --unit 0 --count "$sectors" -o int.img --examiner "E" --hash md5,sha512 --verify
  e2e_wait_for 30 "the map to show sectors read" map_shows_progress
  kill -INT "$E2E_BG_PID"
  rc=0
  wait "$E2E_BG_PID" || rc=$?
  E2E_BG_PID=
  ((rc == 9)) || e2e_fail "interrupted read: exit status $rc, expected 9"
  [[ $(json int.img.json 'd["result"], d["reason"].startswith("interrupted"), d["hashes"], d["sessions"][0]["end"] is not None') == "('incomplete', True, {}, True)" ]] ||
    e2e_fail "the interrupted read's record: $(json int.img.json 'd["result"], d["hashes"], d["sessions"]')"
  e2e_zavimage intresume read --unit 0 -o int.img --resume
  e2e_expect_rc intresume 0
  [[ $(json int.img.json 'len(d["sessions"]), d["result"], d["case"]["examiner"]') == "(2, 'complete', 'E')" ]] ||
    e2e_fail "the resumed record: $(json int.img.json 'd["sessions"], d["result"], d["case"]')"
  [[ $(json int.img.json 'd["hashes"]["md5"]') == "$md5" ]] || e2e_fail "the resumed image's MD5 differs from md5sum's"
  json int.img.json 'd["hash_method"]' | grep 'whole image' >/dev/null || e2e_fail "the record does not say the resume hashed the whole image"
  # A plain --resume keeps every setting of the first session, and says so.
  [[ $(json int.img.json 'list(d["hashes"]), d["verification"]["result"], "--hash \"md5,sha512\"" in d["sessions"][1]["note"]') == "(['md5', 'sha512'], 'match', True)" ]] ||
    e2e_fail "the resume did not keep the first session's --hash and --verify: $(json int.img.json 'd["hashes"], d["verification"], d["sessions"][1]')"
fi

# --verify hashes the image file as written, after the read and again after
# the unit's second read: 3 bytes changed in it meanwhile are a mismatch
# (exit 7), in the record with both checks.
e2e_sim_stop
e2e_sim_start --size 8M --rate 2500 "$@"
verifying() {
  e2e_bg_running || e2e_fail "zavimage ended before its verification"
  e2e_err tamper | grep -q '^zavimage: verifying'
}
e2e_zavimage_start tamper read --unit 0 --count "$sectors" -o tamper.img --verify
e2e_wait_for 60 "the verification to start" verifying
printf 'XYZ' | dd of=tamper.img bs=1 seek=1000000 conv=notrunc 2>/dev/null
rc=0
wait "$E2E_BG_PID" || rc=$?
E2E_BG_PID=
((rc == 7)) || e2e_fail "an image changed during the verification: exit status $rc, expected 7"
[[ $(json tamper.img.json '[c["matches_acquisition"] for c in d["verification"]["image_file"]["checks"]], d["verification"]["result"]') == "([True, False], 'mismatch')" ]] ||
  e2e_fail "the record of the changed image: $(json tamper.img.json 'd["verification"]')"
grep -q 'Image file after the second read' tamper.img.txt tamper.img.html 2>/dev/null || grep -q 'after the second read' tamper.img.txt ||
  e2e_fail "the text record does not say what was compared"
e2e_sim_stop
# The requests the record says were sent are those the unit received (a
# read goes out as many requests; no loss here).
unit_reads=$(sed -n 's/^zavsim: read requests received: \([0-9]*\),.*/\1/p' sim.log | tail -n 1)
[[ $(json tamper.img.json 'd["sessions"][0]["library_requests"]') == "$unit_reads" ]] ||
  e2e_fail "the record counts $(json tamper.img.json 'd["sessions"][0]["library_requests"]') requests sent, the unit received $unit_reads"
json tamper.img.json 'd["write_statement"]' | grep -q "the library sent the unit $unit_reads request datagrams" ||
  e2e_fail "the statement: $(json tamper.img.json 'd["write_statement"]')"
e2e_sim_start --size 8M --pattern-seed 4242 "$@"

# write --verify: what the unit acknowledged is read back and compared.
head -c 1048576 other.img >patch.img
e2e_zavimage write write --unit 0 --lba 100 -i patch.img --verify
e2e_sim_stop
e2e_expect_rc write 0
e2e_err write | grep '^zavimage: verification: match' >/dev/null || e2e_fail "write --verify did not report a match"
[[ $(writes_seen) -gt 0 ]] || e2e_fail "the write sent no write request"

# A unit that acknowledges the write but keeps other data (one byte of
# sector 200 inverted): the read-back differs, exit 7.
e2e_sim_start --size 8M --pattern-seed 4242 --miswrite 200 "$@"
e2e_zavimage miswrite write --unit 0 --lba 100 -i patch.img --verify
e2e_sim_stop
e2e_expect_rc miswrite 7
e2e_err miswrite | grep '^zavimage: verification: mismatch' >/dev/null ||
  e2e_fail "write --verify did not report the mismatch: $(e2e_err miswrite | tail -n 3)"
e2e_log "hashes, record, split, verify, past-end, refused resumes, write --verify (match and mismatch): all as expected"
