#!/usr/bin/env bash
# What the digests cost a read, as a ratio measured in one run: the rate of
# 'zavimage read' with its default digests (MD5, SHA-1 and SHA-256, computed
# on digest threads as the data arrive) over the rate of the same read with
# --hash none; the median of 5 interleaved pairs (--reps). Goal: >= 0.9.
#
# Runs itself inside the private network (the reads broadcast), against one
# unpaced zavsim unit. Exits 1 when the ratio misses its goal.
#
#   bash bench/hash_ratio.sh [--mib N] [--hash LIST] [--reps N]  (default 1024 MiB, md5,sha1,sha256, 5)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=${ZAV_BENCH_BIN:-$root/build/linux/bin}
mib=1024
hashes=md5,sha1,sha256
# Pairs per figure (bench.sh --reps).
reps=${ZAV_BENCH_REPS:-5}
while (($#)); do
  case $1 in
    --mib) mib=$2; shift 2 ;;
    --hash) hashes=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --inside) inside=1; shift ;;
    *) echo "usage: $0 [--mib N] [--hash LIST] [--reps N]" >&2; exit 2 ;;
  esac
done
if [[ -z ${inside:-} ]]; then
  [[ -x $bin/zavimage && -x $bin/zavsim ]] || { echo "build the linux preset first ($bin)" >&2; exit 2; }
  exec bash "$root/scripts/private_network.sh" -- bash "$0" --inside --mib "$mib" --hash "$hashes" --reps "$reps"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zav-bench-hash.XXXXXX")
sim=
cleanup() {
  [[ -z $sim ]] || kill "$sim" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
sectors=$((mib * 2048))

"$bin/zavsim" --size "${mib}M" --rate 0 --ready-file ready 2>sim.log &
sim=$!
for ((i = 0; i < 200; ++i)); do [[ -s ready ]] && break; sleep 0.05; done
[[ -s ready ]] || { echo "zavsim did not start" >&2; exit 1; }

# Seconds of one read (bounded), which must succeed.
timed() {
  local t0 t1 rc=0
  rm -f img img.*
  t0=$(date +%s.%N)
  timeout 600 "$bin/zavimage" read --unit 0 --count "$sectors" -o img --wait 300 "$@" >run.out 2>run.err || rc=$?
  t1=$(date +%s.%N)
  ((rc == 0)) || { echo "zavimage read $* failed (exit $rc):" >&2; tail -n 5 run.err >&2; exit 1; }
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}

ratios=()
for ((i = 0; i < reps; ++i)); do
  bare=$(timed --hash none)
  hashed=$(timed --hash "$hashes")
  echo "pair $i: no hash ${bare}s, $hashes ${hashed}s" >&2
  ratios+=("$(awk -v a="$bare" -v b="$hashed" 'BEGIN { printf "%.3f", a / b }')")
done
m=$(printf '%s\n' "${ratios[@]}" | sort -g | sed -n 3p)
verdict=ok
status=0
awk -v m="$m" 'BEGIN { exit !(m >= 0.9) }' || { verdict="BELOW the goal of 0.9"; status=1; }
printf 'hash (%s, %d MiB) median %.3f of %s: %s\n' "$hashes" "$mib" "$m" "${ratios[*]}" "$verdict"
exit "$status"
