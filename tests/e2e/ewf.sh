#!/usr/bin/env bash
# E01 output: 'read --format ewf' of a disk with bad sectors gives disk.E01
# that Debian's ewfverify accepts, whose data hash to the disk's, and whose
# error list (ewfinfo) names the bad sectors, with the case fields and the
# MD5 stored in it; the working copy is gone. An
# existing E01 is kept without --force. disk.html shows the map and the record. A read killed midway (SIGKILL) leaves
# no E01 that looks finished, and --resume (without the case fields: they come from the record) completes it from the working copy.
# With --wine zavimage.exe writes and the native ewfverify checks.
#   ewf.sh COMMON... -- MIB [ZAVSIM FLAGS...]
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"
e2e_init "$@"
set -- "${E2E_ARGS[@]}"
mib=$1
shift
sectors=$((mib * 2048))
command -v ewfverify >/dev/null && command -v ewfinfo >/dev/null || e2e_fail "ewfverify/ewfinfo missing (Debian ewf-tools)"

e2e_disk source.img --size "${mib}M"
md5=$(md5sum source.img | cut -d' ' -f1)
rm -f source.img

# Free text with quotes, markup characters and a non-ASCII letter.
case_flags=(--case "2026-017" --evidence "HD 3 \"left\"" --examiner "$(printf 'J. M\xc3\xbcller')"
            --description "Laptop <disk> & co" --notes "seized 12:00")

# Checks NAME.E01: accepted, its data hash to the disk's and to the MD5 stored
# in it, its errors are WANT_ERRORS, and ewfinfo shows the case fields and
# where the image comes from (the unit's texts as model and serial number,
# zavimage's version, the system); the record names only files that exist.
expect_e01() {
  local base=$1 want_errors=$2 out errors info
  [[ -s $base.E01 ]] || e2e_fail "no $base.E01"
  out=$(ewfverify -q "$base.E01" 2>&1) || e2e_fail "ewfverify refused $base.E01: $out"
  grep -q "^MD5 hash calculated over data:[[:space:]]*$md5\$" <<<"$out" ||
    e2e_fail "the data of $base.E01 do not hash to the disk's MD5 $md5: $out"
  grep -q "^MD5 hash stored in file:[[:space:]]*$md5\$" <<<"$out" ||
    e2e_fail "$base.E01 does not store the disk's MD5 $md5: $out"
  info=$(ewfinfo "$base.E01" | sed 's/^[[:space:]]*//; s/[[:space:]]*\t[[:space:]]*/ /g')
  local want
  for want in "Case number: 2026-017" "Evidence number: HD 3 \"left\"" "Examiner name: ${case_flags[5]}" \
              "Description: Laptop <disk> & co" "Notes: seized 12:00" "Model: Generated disk" \
              "Serial number: $((mib * 1048576)) bytes, $sectors sectors" "Software version used: zavimage " \
              "Operating system used: "; do
    grep -qF "$want" <<<"$info" || e2e_fail "ewfinfo does not show '$want' for $base.E01: $info"
  done
  errors=$(ewfinfo "$base.E01" | sed -n 's/^[[:space:]]*at sector(s): \([0-9]*\) - \([0-9]*\) number: \([0-9]*\)$/\1-\2:\3/p' | tr '\n' ' ')
  [[ $errors == "$want_errors" ]] || e2e_fail "$base.E01's error list is '$errors', expected '$want_errors'"
  [[ ! -e $base.E01.part ]] || e2e_fail "the working copy of $base.E01 is still there"
  python3 - "$base.json" <<'PY' || e2e_fail "$base.json names files that are not there"
import json, os, sys
d = json.load(open(sys.argv[1]))
sys.exit(0 if d["image"]["files"] and all(os.path.exists(f) for f in d["image"]["files"]) else 1)
PY
}

e2e_sim_start --size "${mib}M" --bad 100-107:4 --bad 5000:9 "$@"
# A case text that an E01 header cannot hold (a line break) is refused
# before the unit is asked anything or a file is made.
: >sim.log
e2e_zavimage ctl read --unit 0 --count "$sectors" -o ctl --format ewf --notes $'two\nlines'
e2e_expect_rc ctl 2
e2e_err ctl | grep 'notes text holds a control character' >/dev/null || e2e_fail "ctl: $(e2e_err ctl | tail -n 2)"
made=$(ls ctl.E01* ctl.map ctl.status ctl.json ctl.log.gz ctl.reserve 2>/dev/null || true)
[[ -z $made ]] || e2e_fail "the refused E01 read left files: $made"
! grep -q 'read access=' sim.log || e2e_fail "the refused E01 read asked the unit for data"
e2e_zavimage first read --unit 0 --count "$sectors" -o disk --format ewf "${case_flags[@]}"
# The unit ends a read that met bad sectors with a non-zero result code:
# complete with 9 bad sectors.
e2e_expect_rc first 13
expect_e01 disk "100-107:8 5000-5000:1 "
# The page beside it: the map inline, the record's facts, nothing from elsewhere.
[[ -s disk.html ]] || e2e_fail "no disk.html"
grep -q '<svg ' disk.html || e2e_fail "disk.html holds no map"
grep -q 'data-state="bad"' disk.html || e2e_fail "disk.html's map shows no bad run"
grep -q 'disk.E01' disk.html || e2e_fail "disk.html does not name the image file"
! grep -Eiq '<script|<link|src=|href=|url\(' disk.html || e2e_fail "disk.html refers to something outside it"
e2e_log "disk.E01 verified, its error list names the bad sectors; disk.html is self-contained"

before=$(e2e_sha disk.E01)
rm -f disk.map disk.status disk.html
e2e_zavimage again read --unit 0 --count "$sectors" -o disk --format ewf
e2e_expect_rc again 5
e2e_err again | grep "disk.E01' exists" >/dev/null || e2e_fail "the refusal does not name disk.E01"
[[ $(e2e_sha disk.E01) == "$before" ]] || e2e_fail "an existing E01 was changed without --force"
# Every name the acquisition will write is taken before its first byte: a
# file named like its third segment, or a link where its record's temporary
# goes, is refused before the unit is asked, and left as it was.
echo "a finished raw image" >z.E03
echo "another file" >victim
ln -s victim u.json.tmp
for c in "z z.E03" "u u.json.tmp"; do
  read -r out taken <<<"$c"
  : >sim.log
  e2e_zavimage "taken_$out" read --unit 0 --count "$sectors" -o "$out" --format ewf --segment-size 1M
  e2e_expect_rc "taken_$out" 5
  e2e_err "taken_$out" | grep -F "'$taken' exists" >/dev/null || e2e_fail "taken_$out: the refusal does not name $taken"
  ! grep -q 'read access=' sim.log || e2e_fail "taken_$out: the unit was asked for data"
  [[ ! -e $out.E01 && ! -e $out.map ]] || e2e_fail "taken_$out: the refused read left files"
done
[[ $(cat z.E03) == "a finished raw image" && $(cat victim) == "another file" ]] ||
  e2e_fail "a file an acquisition does not own was changed"
e2e_sim_stop

# Killed midway, then resumed.
e2e_sim_start --size "${mib}M" --rate 3000
map_shows_progress() {
  e2e_bg_running || e2e_fail "zavimage ended before it was killed"
  [[ -s cut.map ]] && e2e_map_runs cut.map | grep ' +$' >/dev/null
}
e2e_zavimage_start cut read --unit 0 --count "$sectors" -o cut --format ewf "${case_flags[@]}"
e2e_wait_for 30 "the map to show sectors read" map_shows_progress
e2e_zavimage_kill
sleep 0.5
[[ -e cut.E01.part ]] || e2e_fail "no working copy after the kill"
# Segments are written under a name no E01 reader takes until the set is finished.
for f in cut.E0?; do
  [[ ! -e $f || ! -s $f ]] || e2e_fail "the killed acquisition left $f, $(stat -c %s "$f") bytes"
done
if [[ -e cut.E01 ]] && ewfverify -q cut.E01 >/dev/null 2>&1; then
  e2e_fail "a killed acquisition left an E01 that verifies as finished"
fi
# An examiner in another zone than the reader of the E01: its date is the
# same instant for both.
TZ=America/New_York e2e_zavimage resumed read --unit 0 -o cut --resume
e2e_expect_rc resumed 0
expect_e01 cut ""
# Both sessions on the page, each with its command line; the E01's
# acquisition date is the first session's start, not the last rewrite.
python3 - <<'PY' || e2e_fail "the resumed acquisition's page or E01 date is wrong (above)"
import calendar, datetime, html, json, re, subprocess, sys, time
d = json.load(open("cut.json"))
page = html.unescape(open("cut.html").read())
s = d["sessions"]
ok = len(s) == 2 and all(x["command_line"] in page for x in s) and "--resume" in s[1]["command_line"]
ok = ok and all(x["start"].replace("T", " ").rstrip("Z") + " UTC" in page for x in s)
info = subprocess.run(["ewfinfo", "cut.E01"], capture_output=True, text=True, env={"TZ": "UTC"}).stdout
m = re.search(r"Acquisition date:\s*(.+)", info)
first = calendar.timegm(time.strptime(s[0]["start"], "%Y-%m-%dT%H:%M:%SZ"))
got = calendar.timegm(time.strptime(m.group(1).strip(), "%a %b %d %H:%M:%S %Y")) if m else None
if not ok or got is None or abs(got - first) > 1:
    print("sessions:", s, "\nacquisition date:", m and m.group(1), "first start:", s[0]["start"], file=sys.stderr)
    sys.exit(1)
PY
# verify reads the E01 back however it is named, with its map or without.
e2e_zavimage verify_base verify --unit 0 -i cut
e2e_expect_rc verify_base 0
mv cut.map cut.map.kept
e2e_zavimage verify_e01 verify --unit 0 -i cut.E01
e2e_expect_rc verify_e01 0
mv cut.map.kept cut.map
# Resuming a finished E01 has nothing to request and leaves it as it is.
before=$(e2e_sha cut.E01)
e2e_zavimage finished read --unit 0 -o cut --resume
e2e_sim_stop
e2e_expect_rc finished 0
e2e_err finished | grep 'nothing to request' >/dev/null || e2e_fail "resuming a finished E01 did not say there was nothing to do"
[[ $(e2e_sha cut.E01) == "$before" ]] || e2e_fail "resuming a finished E01 changed it"
e2e_log "killed mid-read and resumed: cut.E01 verified, dated by its first session, both sessions on its page"

# Ctrl+C mid-read (natively): no E01 is left that could pass for finished,
# the working copy stays, and --resume finishes it.
if ((!E2E_WINE)); then
  e2e_sim_start --size "${mib}M" --rate 3000
  map_shows_int() {
    e2e_bg_running || e2e_fail "zavimage ended before the interrupt"
    [[ -s int.map ]] && e2e_map_runs int.map | grep ' +$' >/dev/null
  }
  e2e_zavimage_start int read --unit 0 --count "$sectors" -o int --format ewf "${case_flags[@]}"
  e2e_wait_for 30 "the map to show sectors read" map_shows_int
  kill -INT "$E2E_BG_PID"
  rc=0
  wait "$E2E_BG_PID" || rc=$?
  E2E_BG_PID=
  ((rc == 9)) || e2e_fail "interrupted E01: exit status $rc, expected 9"
  [[ -e int.E01.part ]] || e2e_fail "no working copy after the interrupt"
  if [[ -e int.E01 ]] && ewfverify -q int.E01 >/dev/null 2>&1; then
    e2e_fail "an interrupted acquisition left an E01 that verifies as finished"
  fi
  e2e_zavimage intresumed read --unit 0 -o int --resume
  e2e_sim_stop
  e2e_expect_rc intresumed 0
  expect_e01 int ""
  e2e_log "Ctrl+C: no finished-looking E01, the working copy resumed to a verified one"
fi

# Compression and segment size: best compression in 1 MiB segments.
e2e_sim_start --size "${mib}M" "$@"
e2e_zavimage packed read --unit 0 --count "$sectors" -o packed --format ewf --compress best --segment-size 1M \
  "${case_flags[@]}"
e2e_sim_stop
e2e_expect_rc packed 0
expect_e01 packed ""
segments=$(ls packed.E?? | wc -l)
((segments > mib / 2)) || e2e_fail "--segment-size 1M gave $segments segment file(s) for $mib MiB"
ewfinfo packed.E01 | grep 'Compression level:.*best' >/dev/null || e2e_fail "packed.E01 is not compressed best: $(ewfinfo packed.E01 | grep -i compression)"
grep -q 'compression best, segments of at most 1048576 bytes' packed.txt || e2e_fail "the record does not name the E01 settings"
e2e_log "--compress best --segment-size 1M: $segments segments, verified"
