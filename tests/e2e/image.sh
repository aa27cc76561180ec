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

# The audit log read back as it was written (zavimage log): no folded run
# left, and the library's requests in it as many as the record counted
# from the lines as they came ("S=<lba>; " and each "s" where a request
# stands).
e2e_zavimage log log disk.img.log.gz
e2e_expect_rc log 0
summary=$(python3 - log.out disk.img.json <<'PY'
import json, re, sys
lines = [l.rstrip("\r\n") for l in open(sys.argv[1], encoding="utf-8")]
folded = [l for l in lines if re.match(r"\S+ library: \[\d+ lines? (like|as it came)", l)]
assert not folded, f"still folded: {folded[0][:120]}"
def sent(t):
    n, i = 0, 0
    def repeats(at):
        end = at
        while end < len(t) and t[end] == "s":
            end += 1
        word = end < len(t) and (t[end].islower() or t[end] == "(")
        return 0 if word else end - at
    if t.startswith("s"):
        i = repeats(0); n += i
    while i < len(t):
        m = re.match(r"S=(\d+)", t[i:])
        if m:
            j = i + m.end()
            if t[j:j + 2] == "; ":
                i = j + 2; r = repeats(i); n += 1 + r; i += r
            else:
                i = j
            continue
        if t[i:i + 2] == "; ":
            i += 2; r = repeats(i); n += r; i += r
            continue
        i += 1
    return n
counted = sum(sent(l.split(" library: ", 1)[1]) for l in lines if " library: " in l)
record = json.load(open(sys.argv[2], encoding="utf-8"))
want = sum(s["library_requests"] for s in record["sessions"])
assert counted == want, f"{counted} requests in the unfolded log, {want} in the record"
print(f"{len(lines)} lines, {counted} requests")
PY
) || e2e_fail "the unfolded audit log does not give the record's request count"
e2e_log "the audit log unfolded: $summary, as the record counted"
