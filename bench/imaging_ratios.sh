#!/usr/bin/env bash
# Speed of zavimage as ratios measured in one run, each the median of 5 (--reps)
# interleaved pairs (the baseline and the variant one after the other, so that
# a slower or faster stretch of the machine touches both):
#
#   two_units  each unit's transfer rate (from its record) when two units are
#              read at once (--unit 0,1), the slower of the two, over the
#              rate of one unit read alone                goal >= 0.8
#   ewf        the time of a read into a raw image over the same read with
#              --format ewf (uncompressed E01), whole runs  goal >= 0.8
#
# Runs itself inside the private network (the reads broadcast). Units are
# unpaced (--rate 0), one zavsim process per unit so that the simulator's
# sending is not shared. Exits 1 when a ratio misses its goal.
#
# The images go to ${TMPDIR:-/tmp}. A unit's rate counts until its image is
# on the storage device, so on a disk two units share that disk's bandwidth
# (the script names the file system it writes to); TMPDIR=/dev/shm leaves
# the disk out.
#
#   bash bench/imaging_ratios.sh [--mib N] [--only two_units|ewf] [--reps N]   (default 256 MiB, 5)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=${ZAV_BENCH_BIN:-$root/build/linux/bin}
mib=256
only=
# Pairs per figure (bench.sh --reps).
reps=${ZAV_BENCH_REPS:-5}
while (($#)); do
  case $1 in
    --mib) mib=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --inside) inside=1; shift ;;
    *) echo "usage: $0 [--mib N] [--only two_units|ewf] [--reps N]" >&2; exit 2 ;;
  esac
done
if [[ -z ${inside:-} ]]; then
  [[ -x $bin/zavimage && -x $bin/zavsim ]] || { echo "build the linux preset first ($bin)" >&2; exit 2; }
  args=(--mib "$mib" --reps "$reps")
  [[ -n $only ]] && args+=(--only "$only")
  exec bash "$root/scripts/private_network.sh" -- bash "$0" --inside "${args[@]}"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zav-bench.XXXXXX")
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
echo "images in $work ($(stat -f -c %T "$work"))" >&2
sectors=$((mib * 2048))

start_sim() {  # ADDR SEED TEXT
  rm -f "ready.$1"
  "$bin/zavsim" --unit "$1" --size "${mib}M" --pattern-seed "$2" --text1 "$3" --rate 0 \
    --ready-file "ready.$1" 2>>sim.log &
  pids+=($!)
  local i
  for ((i = 0; i < 200; ++i)); do [[ -s ready.$1 ]] && return 0; sleep 0.05; done
  echo "zavsim at $1 did not start" >&2
  exit 1
}

# Seconds of one zavimage run (bounded), which must succeed.
timed() {
  local t0 t1 rc=0
  t0=$(date +%s.%N)
  timeout 300 "$bin/zavimage" "$@" >run.out 2>run.err || rc=$?
  t1=$(date +%s.%N)
  ((rc == 0)) || { echo "zavimage $* failed (exit $rc):" >&2; tail -n 5 run.err >&2; exit 1; }
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}

median() { printf '%s\n' "$@" | sort -g | sed -n 3p; }

status=0
report() {  # NAME RATIOS... (goal 0.8)
  local name=$1
  shift
  local m
  m=$(median "$@")
  local verdict=ok
  awk -v m="$m" 'BEGIN { exit !(m >= 0.8) }' || { verdict="BELOW the goal of 0.8"; status=1; }
  printf '%-10s median %.3f of %s: %s\n' "$name" "$m" "$*" "$verdict"
}

start_sim 127.0.0.5 1001 UNIT-A
start_sim 127.0.0.6 2002 UNIT-B

# A unit's transfer rate from its record (bytes over the read's own seconds,
# without the program's start and the discovery).
rate_of() {
  python3 -c 'import json, sys; j = json.load(open(sys.argv[1])); print(j["average_rate_bytes_per_s"])' "$1"
}

if [[ -z $only || $only == two_units ]]; then
  ratios=()
  for ((i = 0; i < reps; ++i)); do
    rm -f alone.img* both*.img*
    timed read --unit 0 --count "$sectors" -o alone.img --wait 300 ${ZAV_BENCH_READ_FLAGS:-} >/dev/null
    alone=$(rate_of alone.img.json)
    rm -f alone.img*
    both=$(timed read --unit 0,1 --count "$sectors" -o 'both{unit}.img' --wait 300 ${ZAV_BENCH_READ_FLAGS:-})
    r0=$(rate_of both0.img.json) r1=$(rate_of both1.img.json)
    echo "two_units pair $i: alone $alone B/s; at once $r0 and $r1 B/s (${both}s for both)" >&2
    # The slower of the two units against the unit alone.
    ratios+=("$(awk -v a="$alone" -v b="$r0" -v c="$r1" 'BEGIN { m = b < c ? b : c; printf "%.3f", m / a }')")
  done
  report two_units "${ratios[@]}"
fi

if [[ -z $only || $only == ewf ]]; then
  ratios=()
  for ((i = 0; i < reps; ++i)); do
    rm -f raw.img* ewf.*
    raw=$(timed read --unit 0 --count "$sectors" -o raw.img --wait 300)
    rm -f raw.img*
    ewf=$(timed read --unit 0 --count "$sectors" -o ewf --format ewf --wait 300)
    echo "ewf pair $i: raw ${raw}s, ewf ${ewf}s" >&2
    ratios+=("$(awk -v a="$raw" -v b="$ewf" 'BEGIN { printf "%.3f", a / b }')")
  done
  report ewf "${ratios[@]}"
fi
exit "$status"
