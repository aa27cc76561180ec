#!/usr/bin/env bash
# zavimage as an examiner files it, on an 8 MiB disk whose first, middle and
# last sectors are bad:
#  - read --verify --hash-window 1M: "complete with 5 bad sectors", exit 13,
#    verified all the same (the good sectors read again and compared with the
#    image), digests equal to md5sum/sha1sum/sha256sum of the disk, a digest
#    per MiB equal to the SHA-256 of that MiB of the disk;
#  - the record: the evidence disk, the counted statement that no write was
#    sent, the session in UTC with the examiner's offset; IMAGE.log holds
#    zavimage's messages and the library's lines, each with a UTC time;
#  - IMAGE.html printed by headless Chromium to PDF and read back with
#    pdftotext: the banner, the verification, every bad run, the sessions in
#    UTC, a header with the case number and "Page x of y" on every page, and
#    the map whole (report_pdf_check.py);
#  - verify on the damaged disk under loss compares every sector, exit 13,
#    for seeds whose unit error once cost it the sectors before the error,
#    and up to a bad last sector under loss and duplicates;
#  - --help names every option, --format among them.
#   case_file.sh COMMON... -- [ZAVSIM FLAGS...]
source "$(dirname "${BASH_SOURCE[0]}")/e2e_lib.sh"
e2e_init "$@"
set -- "${E2E_ARGS[@]}"
sectors=16384
trap 'echo "[$E2E_NAME] FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
command -v chromium >/dev/null && command -v pdftotext >/dev/null ||
  e2e_fail "chromium and pdftotext are needed (Debian's chromium and poppler-utils)"
json() { python3 -c 'import json, sys; d = json.load(open(sys.argv[1])); print(eval(sys.argv[2], {"d": d}))' "$@"; }

e2e_zavimage help --help
e2e_expect_rc help 0
for opt in --format --hash-window --compress --segment-size --verify --resume --retry-bad; do
  tr -d '\r' <help.out | grep -- "$opt" >/dev/null || e2e_fail "--help does not name $opt"
done

e2e_disk source.img --size 8M
bad=(--bad 0:0x40 --bad 8000-8002:0x35 --bad $((sectors - 1)):0x07)
e2e_sim_start --size 8M "${bad[@]}" "$@"
e2e_zavimage read read --unit 0 --count "$sectors" -o disk.img --verify --hash-window 1M \
  --case "2026-204" --evidence "laptop-HDD-$(printf 'SN%.0s' $(seq 1 90))" --examiner "K. Examiner"
e2e_expect_rc read 13
e2e_err read | grep '^zavimage: outcome: COMPLETE WITH 5 BAD SECTORS$' >/dev/null || e2e_fail "no outcome line"
cmp disk.img source.img || e2e_fail "the image differs from the disk"
python3 - "$(md5sum <source.img | cut -d' ' -f1)" "$(sha1sum <source.img | cut -d' ' -f1)" \
  "$(e2e_sha source.img)" <<'PY' || e2e_fail "the record is wrong (above)"
import hashlib, json, os, re, sys
d = json.load(open("disk.img.json"))
disk = open("source.img", "rb").read()
iso = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
v = d["verification"]
w = d["hash_windows"]
checks = {
    "verdict": (d["result"], d["exit_code"], d["banner"]) == ("complete with bad sectors", 13, "COMPLETE WITH 5 BAD SECTORS"),
    "digests": d["hashes"] == {"md5": sys.argv[1], "sha1": sys.argv[2], "sha256": sys.argv[3]},
    "verified": v is not None and v["result"] == "match" and v["sectors"]["compared"] == 16379
                and v["sectors"]["bad_not_compared"] == 5 and v["sectors"]["differing"] == 0
                and "good sector" in v["method"],
    "bad runs": [(b["first_lba"], b["count"]) for b in d["bad_ranges"]] == [(0, 1), (8000, 3), (16383, 1)],
    "windows": w["window_bytes"] == 1 << 20 and w["digest"] == "sha256" and len(w["windows"]) == 8
               and all(x["sha256"] == hashlib.sha256(disk[x["offset"]:x["offset"] + x["bytes"]]).hexdigest()
                       for x in w["windows"]),
    "evidence disk": d["evidence_disk"]["source_text1"] == "Generated disk" and d["evidence_disk"]["sector_size"] == 512,
    "no write": d["requests_sent"]["write"] == 0 and d["write_statement"].startswith("zavimage asked the library for ")
                and "and no write request" in d["write_statement"],
    "session": len(d["sessions"]) == 1 and iso.match(d["sessions"][0]["start"]) and iso.match(d["sessions"][0]["end"])
               and re.match(r"^[+-]\d\d:\d\d$", d["sessions"][0]["utc_offset"]),
    "files": d["image"]["files"] == ["disk.img"],
    # Where and with what: the host, the folder, every file with its size,
    # the libraries beside zavimage's and ZavAPI's versions.
    # (under Wine the folder is the same one by its drive, Z:\tmp\...)
    "host": d["host"] != "" and d["image"]["folder"].replace("\\", "/") in (os.getcwd(), "Z:" + os.getcwd()),
    "written": {f["path"]: f["bytes"] for f in d["files_written"]}
               == {**{p: os.path.getsize(p) for p in ["disk.img", "disk.img.map", "disk.img.status"]},
                   "disk.img.json": None, "disk.img.txt": None, "disk.img.html": None,
                   "disk.img.log.gz": {f["path"]: f["bytes"] for f in d["files_written"]}.get("disk.img.log.gz", -1)}
               and 0 < {f["path"]: f["bytes"] for f in d["files_written"]}["disk.img.log.gz"] <= os.path.getsize("disk.img.log.gz"),
    "libraries": d["libraries"]["libewf"] != "" and d["libraries"]["crypto"] != "" and d["library"]["version"] != "",
}
bad = [k for k, ok in checks.items() if not ok]
if bad:
    print("record fields wrong:", bad, json.dumps(d, indent=1)[:6000], file=sys.stderr)
    sys.exit(1)
PY

# The audit log (gzip, zcat reads it whole): every line timed in UTC, zavimage's and the library's.
[[ -s disk.img.log.gz ]] || e2e_fail "no disk.img.log.gz"
zcat disk.img.log.gz >disk.img.log || e2e_fail "zcat cannot read disk.img.log.gz"
tr -d '\r' <disk.img.log | grep -vE '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z (zavimage|library): ' >/dev/null &&
  e2e_fail "disk.img.log has a line without its UTC time and source: $(grep -vE '^[0-9-]+T' disk.img.log | head -n 3)"
grep -q ' zavimage: outcome: COMPLETE WITH 5 BAD SECTORS' disk.img.log || e2e_fail "disk.img.log lacks the outcome"
grep -q ' zavimage: verification: match' disk.img.log || e2e_fail "disk.img.log lacks the verification"
grep -q ' library: .*Operation is completed' disk.img.log || e2e_fail "disk.img.log lacks the library's lines"

# The page as printed.
python3 "$(dirname "${BASH_SOURCE[0]}")/report_pdf_check.py" "$E2E_WORK/disk.img.html" "$E2E_WORK/disk.img.json" \
  "$E2E_WORK/disk.pdf" >pdf.log 2>&1 || e2e_fail "the printed report: $(cat pdf.log)"
e2e_log "$(cat pdf.log)"
e2e_sim_stop

# verify on the damaged disk under loss: with these seeds the unit's error
# once left the 128 sectors before it uncompared (exit 1, "128 not received").
# verify_seeds NAME IMAGE COMPARED SEEDS -- ZAVSIM-ARGS: each seed's verify
# exits 13 having compared every sector but the one bad.
verify_seeds() {
  local name=$1 image=$2 compared=$3 seeds=$4 seed
  shift 5
  for seed in $seeds; do
    e2e_sim_start "$@" --seed "$seed"
    e2e_zavimage "$name$seed" verify --unit 0 -i "$image"
    e2e_sim_stop
    e2e_expect_rc "$name$seed" 13
    e2e_err "$name$seed" | grep "^zavimage: $compared" >/dev/null ||
      e2e_fail "$name with seed $seed: $(e2e_err "$name$seed" | grep compared)"
  done
}
verify_seeds verify source.img "compared 16383 of $sectors sectors: 16383 equal, 0 different, 0 not received, 1 bad" \
  "1 3 4" -- --size 8M --bad 8000:65 --loss 0.01 "$@"
# The same at the end of a disk whose last sector is bad, under loss and
# duplicates: a later pass asks for the tail the error cut off, and a late
# copy of the last answer (it names the same sectors) once ended each of
# those requests before its data came, pass after pass (a seed in ten).
e2e_disk tail.img --size 1M
verify_seeds tail tail.img "compared 2047 of 2048 sectors: 2047 equal, 0 different, 0 not received, 1 bad" \
  "$(seq 1 8)" -- --size 1M --bad 2047:4 --loss 0.05 --duplicate 0.2 "$@"
e2e_log "complete with 5 bad sectors, verified, windows, record, log, printed report; verify under loss compares all"
