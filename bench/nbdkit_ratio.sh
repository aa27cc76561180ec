#!/usr/bin/env bash
# The NBD export of a unit (tools/nbdkit-zav) against the library read
# directly, in interleaved pairs, and nbdkit's own file plugin beside them
# for the cost of NBD itself on this machine:
#   sequential  nbdcopy of 1 GiB from the export vs `zavimage read` of the
#               same range (whole processes, both into /dev/shm); goal >= 0.8
#   random      4 KiB reads at random sectors through Python's nbd module vs
#               small_reads (the same reads on the exports, in C); goal >= 0.5
# from one unpaced zavsim unit. Runs itself inside scripts/private_network.sh.
#
#   bash bench/nbdkit_ratio.sh [REPS] [READS]      (defaults 3, 2000)
#
# Prints one line per run and a JSON summary (medians), also written to
# bench/results/<date>-nbdkit.json.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
reps=${1:-3}
reads=${2:-2000}
bin=$root/build/linux/bin
plugin=$bin/nbdkit-zav-plugin.so
python=/usr/bin/python3
sectors=$((2 * 1024 * 1024)) # 1 GiB

if [[ ${ZAV_PRIVATE_NET:-} != 1 ]]; then
  for f in "$plugin" "$bin/zavsim" "$bin/zavimage" "$bin/small_reads"; do
    [[ -e $f ]] || { echo "nbdkit_ratio.sh: $f missing: cmake --build --preset linux" >&2; exit 1; }
  done
  exec bash "$root/scripts/private_network.sh" -- bash "$(readlink -f "${BASH_SOURCE[0]}")" "$@"
fi

work=$(mktemp -d /dev/shm/zav-nbd-bench.XXXXXX)
sim=
cleanup() {
  [[ -z $sim ]] || kill "$sim" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

"$bin/zavsim" --size 1G --write-image disk.img
"$bin/zavsim" --size 1G --rate 0 --ready-file ready 2>sim.log &
sim=$!
for ((i = 0; i < 100; ++i)); do [[ -s ready ]] && break; sleep 0.05; done

# Seconds of COMMAND...
timed() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>>bench.err || { echo "nbdkit_ratio.sh: failed: $*" >&2; tail -n 5 bench.err >&2; exit 1; }
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}

random_reads() { # URI: seconds of READS random 4 KiB reads
  "$python" - "$1" "$reads" "$sectors" <<'EOF'
import random, sys, time
import nbd
uri, n, sectors = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
h = nbd.NBD()
h.connect_uri(uri)
rng = random.Random(29)
t0 = time.monotonic()
for _ in range(n):
    h.pread(4096, rng.randrange(0, sectors - 8) * 512)
print("%.6f" % (time.monotonic() - t0))
EOF
}

serve() { # PLUGIN ARGS...: serves on $work/nbd.sock until unserve
  rm -f nbd.pid nbd.sock
  nbdkit -U "$work/nbd.sock" -P "$work/nbd.pid" "$@" 2>>bench.err
  for ((i = 0; i < 200; ++i)); do [[ -s nbd.pid ]] && break; sleep 0.05; done
}
unserve() {
  kill "$(cat nbd.pid)"
  for ((i = 0; i < 100; ++i)); do [[ -e nbd.sock ]] || break; sleep 0.05; done
}
uri="nbd+unix:///?socket=$work/nbd.sock"

results=()
for ((r = 0; r < reps; ++r)); do
  z=$(timed "$bin/zavimage" read --unit 0 --count "$sectors" -o z.img)
  rm -f z.img*
  n=$(timed nbdkit -U - "$plugin" --run 'nbdcopy $uri n.img')
  cmp -s n.img disk.img || { echo "nbdkit_ratio.sh: nbdcopy's copy differs from the disk" >&2; exit 1; }
  rm -f n.img
  f=$(timed nbdkit -U - file disk.img --run 'nbdcopy $uri n.img')
  rm -f n.img
  s=$("$bin/small_reads" "$reads" "$sectors" 2>&1 >/dev/null | sed -n 's/.*"seconds": \([0-9.]*\).*/\1/p')
  serve "$plugin"
  p=$(random_reads "$uri")
  unserve
  serve file disk.img
  q=$(random_reads "$uri")
  unserve
  line="zavimage_s=$z nbdcopy_zav_s=$n nbdcopy_file_s=$f small_reads_s=$s nbd_random_zav_s=$p nbd_random_file_s=$q"
  echo "$line"
  results+=("$line")
done

out=$root/bench/results/$(date +%F)-nbdkit.json
printf '%s\n' "${results[@]}" | "$python" -c '
import json, statistics, sys
runs = [dict((k, float(v)) for k, v in (kv.split("=") for kv in line.split())) for line in sys.stdin]
med = {k: statistics.median(r[k] for r in runs) for k in runs[0]}
mib, reads = 1024, int(sys.argv[2])
summary = {
    "runs": runs, "medians_s": med,
    "sequential_MB_s": {"zavimage_read": 1073.741824 / med["zavimage_s"],
                        "nbdcopy_zav": 1073.741824 / med["nbdcopy_zav_s"],
                        "nbdcopy_file": 1073.741824 / med["nbdcopy_file_s"]},
    "random_reads_per_s": {"small_reads_exports": reads / med["small_reads_s"],
                           "nbd_zav": reads / med["nbd_random_zav_s"],
                           "nbd_file": reads / med["nbd_random_file_s"]},
    # Per pair, then the median: the pairs ran back to back.
    "sequential_ratio": statistics.median(r["zavimage_s"] / r["nbdcopy_zav_s"] for r in runs),
    "random_ratio": statistics.median(r["small_reads_s"] / r["nbd_random_zav_s"] for r in runs),
    "goals": {"sequential_ratio": 0.8, "random_ratio": 0.5},
}
json.dump(summary, open(sys.argv[1], "w"), indent=1)
print(json.dumps({k: summary[k] for k in ("sequential_MB_s", "random_reads_per_s", "sequential_ratio", "random_ratio")}, indent=1))
' "$out" "$reads"
echo "written: $out"
