#!/usr/bin/env bash
# The size of the audit log (IMAGE.log.gz) of a lossy acquisition: a read
# with --verify of a disk of each size at 1% loss (zavsim --loss 0.01, fixed
# seeds), and the bytes per MiB of disk, for each size and between the two
# (the part of the log that grows with the disk, without the session's fixed
# lines), extrapolated to a TiB. Goal: under 100 MB per TiB (about 100 bytes
# per MiB). Also checks that zcat reads the log whole.
#
# Runs itself inside the private network (the reads broadcast).
#
#   bash bench/audit_log_size.sh [--mib A,B] [--loss P] [--seeds LIST]  (default 64,256, 0.01, 7)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=${ZAV_BENCH_BIN:-$root/build/linux/bin}
sizes=64,256
loss=0.01
seeds=7
while (($#)); do
  case $1 in
    --mib) sizes=$2; shift 2 ;;
    --loss) loss=$2; shift 2 ;;
    --seeds) seeds=$2; shift 2 ;;
    --inside) inside=1; shift ;;
    *) echo "usage: $0 [--mib A,B] [--loss P] [--seeds LIST]" >&2; exit 2 ;;
  esac
done
if [[ -z ${inside:-} ]]; then
  [[ -x $bin/zavimage && -x $bin/zavsim ]] || { echo "build the linux preset first ($bin)" >&2; exit 2; }
  exec bash "$root/scripts/private_network.sh" -- bash "$0" --inside --mib "$sizes" --loss "$loss" --seeds "$seeds"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zav-bench-log.XXXXXX")
sim=
cleanup() {
  [[ -z $sim ]] || kill "$sim" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"

# Prints the log's bytes of a read and verify of MIB MiB with SEED.
log_bytes() {
  local mib=$1 seed=$2 i
  rm -f ready disk.img*
  "$bin/zavsim" --size "${mib}M" --loss "$loss" --seed "$seed" --ready-file ready 2>sim.log &
  sim=$!
  for ((i = 0; i < 100; ++i)); do [[ -s ready ]] && break; sleep 0.1; done
  timeout 600 "$bin/zavimage" read --unit 0 --count $((mib * 2048)) -o disk.img --verify >read.out 2>read.err || true
  kill -TERM "$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
  sim=
  zcat disk.img.log.gz >disk.img.log.txt || { echo "zcat cannot read the log of $mib MiB, seed $seed" >&2; exit 1; }
  grep -q ' zavimage: session ended' disk.img.log.txt || { echo "the log of $mib MiB lacks its end" >&2; exit 1; }
  stat -c %s disk.img.log.gz
}

IFS=, read -r -a mibs <<<"$sizes"
IFS=, read -r -a seed_list <<<"$seeds"
results=()
for mib in "${mibs[@]}"; do
  for seed in "${seed_list[@]}"; do
    b=$(log_bytes "$mib" "$seed")
    results+=("$mib $b")
    awk -v m="$mib" -v s="$seed" -v b="$b" -v t="$(stat -c %s disk.img.log.txt)" -v l="$(wc -l <disk.img.log.txt)" \
      'BEGIN { printf "%5d MiB seed %-4s log %8d bytes  %6.1f bytes/MiB  (text %d bytes, %d lines)\n", m, s, b, b / m, t, l }'
  done
done
# The mean bytes per MiB at the smallest and the largest size, the growth
# between them, and the larger of these per TiB.
printf '%s\n' "${results[@]}" | awk '
  { n[$1]++; t[$1] += $2; if (!($1 in seen)) { seen[$1] = 1; order[k++] = $1 } }
  END {
    a = order[0]; z = order[k - 1]
    pa = t[a] / n[a] / a; pz = t[z] / n[z] / z; worst = pz
    printf "bytes per MiB of disk: %.1f at %d MiB, %.1f at %d MiB", pa, a, pz, z
    if (z > a) {
      g = (t[z] / n[z] - t[a] / n[a]) / (z - a)
      printf ", %.1f between them", g
      if (g > worst) worst = g
    }
    printf "\nper TiB (the largest figure x 2^20 MiB): %.0f MB (goal: under 100 MB)\n", worst * 1048576 / 1e6
    exit worst < 100 ? 0 : 1
  }'
