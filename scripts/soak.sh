#!/usr/bin/env bash
# Fault soak: many runs of zavimage against zavsim with every fault at once, on
# the native build (zavimage + libZavAPI.so) and on the Windows build
# (zavimage.exe + ZavAPI.dll under Wine, the unit paced to 7000 datagrams/s).
# A run is one read and one write of 8 MiB, each against a unit of its own:
#   - the read: 2% loss, reordering, duplication, truncation and corruption of
#     what the unit sends; every third run a 7 s silence mid-read, every third
#     other one the unit vanishes mid-read and comes back;
#   - the write: the same reordering and duplication, and loss, truncation and
#     corruption of what the unit sends and loss of what it receives, each at
#     ZAV_SOAK_WRITE_FAULT (default 0.05%): a write has one chunk in flight,
#     and every chunk or acknowledgement lost costs the 2 s until the next
#     status poll, so at 2% an 8 MiB write would stall some 650 times (~25 min);
#   - every other run: a stranger at another 127.0.0.x floods the library's
#     port with junk (zavflood) during both operations, in every second of
#     these from the units' port 52293.
# Each run has a new seed. The read's image is compared by SHA-256 with the
# unit's disk, and the unit's disk with the written image after the write. A
# run is identical when both are equal and zavimage said success both times;
# hung when a zavimage did not end within the limit; crashed when one died of
# a signal or an unhandled exception (or zavsim failed). Prints per build
# "BUILD: N identical, N differing, N hung, N crashed", after a line per run
# that was not identical (seed, reason, its kept logs, the command that runs
# it again).
#
#   bash scripts/soak.sh [NATIVE_RUNS [WINE_RUNS]]     (default 100 and 20)
#
# Environment: ZAV_SOAK_BUILDS ("native wine"), ZAV_SOAK_JOBS (runs at once,
# each in a private network of its own; default 4), ZAV_SOAK_SEED (base seed:
# run i uses seed+i; default from the clock), ZAV_SOAK_FIRST (index of the
# first run, default 0), ZAV_SOAK_LIMIT_S (seconds one zavimage may take,
# default 180), ZAV_SOAK_WRITE_FAULT, ZAV_SOAK_OPS ("read write": the
# operations of a run), ZAV_SOAK_NO_BUILD=1 (use the builds as they are),
# ZAV_SOAK_KEEP (directory for the logs of
# the runs that were not identical; default a new one in $TMPDIR). Exits
# non-zero unless every run of every build was identical. Every run is inside
# scripts/private_network.sh.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
linux_bin=$root/build/linux/bin
windows_bin=$root/build/windows/bin
mib=8
sectors=$((mib * 2048))
limit=${ZAV_SOAK_LIMIT_S:-180}
write_fault=${ZAV_SOAK_WRITE_FAULT:-0.0005}
soak_ops=${ZAV_SOAK_OPS:-read write}

sha() { sha256sum "$1" | cut -d' ' -f1; }
# zavimage's error, else its result, else its last line.
last_line() {
  local lines
  lines=$(tr -d '\r' <"$1" 2>/dev/null | grep -v '^[[:space:]]*$' || true)
  { grep 'zavimage: error' <<<"$lines" || grep 'result code' <<<"$lines" || tail -n 1 <<<"$lines"; } | tail -n 1
}

sim_start() {  # ARGS...: zavsim with its log in sim.log, waits for its ready file
  rm -f "$work/ready"
  echo "zavsim $*" >>"$work/commands"
  "${deathsig[@]}" "$linux_bin/zavsim" "$@" --log --ready-file "$work/ready" 2>>"$work/sim.log" &
  sim_pid=$!
  local i
  for ((i = 0; i < 200; ++i)); do
    [[ -s $work/ready ]] && return 0
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "zavsim did not start" >>"$work/sim.log"
  return 1
}

sim_stop() {  # SIGTERM: zavsim flushes its image; its exit status in sim_rc
  sim_rc=0
  [[ -n $sim_pid ]] || return 0
  kill -TERM "$sim_pid" 2>/dev/null || true
  local i
  for ((i = 0; i < 100; ++i)); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" || sim_rc=$?
  sim_pid=
}

flood_start() {  # SEED ADDR PORT
  echo "zavflood --from $2 --from-port $3 --seed $1 ..." >>"$work/commands"
  "${deathsig[@]}" "$linux_bin/zavflood" --from "$2" --from-port "$3" --to 127.0.0.1 --port 52295 --seed "$1" \
    --rate "$flood_rate" --count $((flood_rate * limit)) --seconds "$limit" \
    --lba-count "$sectors" 2>>"$work/flood.log" &
  flood_pid=$!
}

flood_stop() {
  [[ -n $flood_pid ]] || return 0
  kill -TERM "$flood_pid" 2>/dev/null || true
  wait "$flood_pid" 2>/dev/null || true
  flood_pid=
}

# Runs zavimage ARGS bounded by the limit; sets op_rc and op_state (ok, failed
# with a reason, hung, crashed).
host() {
  local name=$1
  shift
  local cmd=("$linux_bin/zavimage")
  [[ $build == wine ]] && cmd=(wine64 "$windows_bin/zavimage.exe")
  echo "zavimage $*" >>"$work/commands"
  op_rc=0
  (cd "$work" && "${deathsig[@]}" timeout --kill-after=5 "$limit" "${deathsig[@]}" "${cmd[@]}" "$@" \
    >"$name.out" 2>"$name.err" </dev/null) || op_rc=$?
  if ((op_rc == 124 || op_rc == 137)); then
    op_state=hung
  elif ((op_rc > 128)) || grep -Eq 'Unhandled (exception|page fault)|terminate called|Assertion .* failed|AddressSanitizer' \
    "$work/$name.err" "$work/$name.out" 2>/dev/null; then
    op_state=crashed
  else
    op_state=ok
  fi
}

# One run: sets run_state (identical, differing, hung, crashed), read_state and
# write_state (ok, differing, hung, crashed) and run_reason.
soak_run() {
  local i=$1 seed=$2
  local faults=(--rate "$rate" --loss 0.02 --reorder 0.02 --duplicate 0.02 --truncate 0.02
    --corrupt 0.02)
  # Every other run floods, every second of those from the units' port.
  local extra=() flood=$((i % 2)) flood_port=$(((i % 4 == 3) ? 52293 : 0)) kind=plain
  # The read takes about 8192 data packets at the rate: a silence or a vanish
  # starts somewhere in its first two thirds.
  local packets=$((sectors / 2))
  local span_ms=$((packets * 1000 / rate))
  case $((i % 3)) in
    1) extra=(--silence "$((span_ms / 20 + seed % (span_ms * 2 / 3 + 1))):7000"); kind=silence ;;
    2) extra=(--vanish "$((packets / 20 + seed % (packets * 2 / 3))):$((1000 + seed % 5000))"); kind=vanish ;;
  esac
  run_state=identical run_reason=
  rm -rf "${work:?}"/*
  echo "run $i seed $seed build $build: read with $kind$( ((flood)) && echo ", flood")" >"$work/commands"

  # Read: the image must equal the disk.
  read_state=skipped
  local read_why=
  if [[ " $soak_ops " == *" read "* ]]; then
    read_state=ok
    "$linux_bin/zavsim" --size "${mib}M" --pattern-seed "$seed" --write-image "$work/disk.img"
    local want_read
    want_read=$(sha "$work/disk.img")
    rm -f "$work/disk.img"
    if sim_start --size "${mib}M" --pattern-seed "$seed" --seed "$seed" "${faults[@]}" "${extra[@]}"; then
      ((flood)) && flood_start "$seed" "127.0.0.$((100 + i % 100))" "$flood_port"
      host read read --unit 0 --count "$sectors" -o image.img
      read_state=$op_state
      flood_stop
      sim_stop
      if [[ $read_state == ok ]]; then
        if ((sim_rc != 0)); then
          read_state=crashed read_why="zavsim exit $sim_rc"
        elif ((op_rc != 0)); then
          read_state=differing read_why="read exit $op_rc: $(last_line "$work/read.err")"
        elif [[ ! -f $work/image.img || $(sha "$work/image.img") != "$want_read" ]]; then
          read_state=differing read_why="read: the image differs from the disk"
        fi
      else
        read_why="read $read_state (exit $op_rc)"
      fi
    else
      read_state=crashed read_why="zavsim did not start"
    fi
    rm -f "$work/image.img" "$work/image.img.map"
  fi

  # Write: the unit's disk must equal the image afterwards.
  write_state=skipped
  local write_why=
  if [[ " $soak_ops " == *" write "* ]]; then
    write_state=ok
    "$linux_bin/zavsim" --size "${mib}M" --pattern-seed "$seed" --write-image "$work/served.img"
    "$linux_bin/zavsim" --size "${mib}M" --pattern-seed "$((seed + 1))" --write-image "$work/new.img"
    local want_write
    want_write=$(sha "$work/new.img")
    if sim_start --image "$work/served.img" --seed "$((seed + 1))" --rate "$rate" --reorder 0.02 \
      --duplicate 0.02 --loss "$write_fault" --truncate "$write_fault" --corrupt "$write_fault" \
      --drop-received "$write_fault"; then
      ((flood)) && flood_start "$((seed + 7))" "127.0.0.$((100 + i % 100))" "$flood_port"
      host write write --unit 0 -i new.img
      write_state=$op_state
      flood_stop
      sim_stop
      if [[ $write_state == ok ]]; then
        if ((sim_rc != 0)); then
          write_state=crashed write_why="zavsim exit $sim_rc"
        elif [[ $(sha "$work/served.img") != "$want_write" ]]; then
          write_state=differing write_why="write (exit $op_rc): the disk differs from the image"
          local byte
          byte=$(cmp "$work/served.img" "$work/new.img" 2>/dev/null | sed -n 's/.* byte \([0-9]*\).*/\1/p' || true)
          [[ -z $byte ]] || write_why+=", first at sector $(((byte - 1) / 512))"
        elif ((op_rc != 0)); then
          write_state=differing write_why="write exit $op_rc: $(last_line "$work/write.err")"
        fi
      else
        write_why="write $write_state (exit $op_rc)"
      fi
    else
      write_state=crashed write_why="zavsim did not start"
    fi
    rm -f "$work/served.img" "$work/new.img"
  fi

  local s
  for s in crashed hung differing; do
    if [[ $read_state == "$s" || $write_state == "$s" ]]; then run_state=$s; break; fi
  done
  [[ $read_state == ok || $read_state == skipped ]] || run_reason=$read_why
  [[ $write_state == ok || $write_state == skipped ]] || run_reason+="${run_reason:+; }$write_why"
}

# Runs of BUILD with index FIRST, FIRST+STEP, ... below END; one line per run
# into RESULTS: "I STATE READ WRITE SECONDS REASON".
worker() {
  build=$1
  local first=$2 step=$3 end=$4 results=$5 i
  if [[ $build == native ]]; then rate=30000 flood_rate=3000; else rate=7000 flood_rate=400; fi
  for ((i = first; i < end; i += step)); do
    local seed=$((base_seed + i)) t0=$SECONDS
    soak_run "$i" "$seed"
    if [[ $run_state != identical ]]; then
      local dir=$keep/$build-$i
      rm -rf "$dir"
      cp -r "$work" "$dir"
    fi
    echo "$i $run_state $read_state $write_state $((SECONDS - t0)) $run_reason" >>"$results"
  done
}


# --- one worker, inside a private network -----------------------------------------
if [[ ${1:-} == --worker ]]; then
  shift
  links=$(ip -o link show | awk -F': ' '{print $2}' | sort -u | tr '\n' ' ')
  [[ $links == "lo " && ${ZAV_PRIVATE_NET:-} == 1 ]] || {
    echo "soak.sh: a worker runs only inside scripts/private_network.sh ($links)" >&2
    exit 1
  }
  base_seed=$ZAV_SOAK_SEED
  keep=$ZAV_SOAK_KEEP
  deathsig=()
  if setpriv --help 2>/dev/null | grep -q -- --pdeathsig; then deathsig=(setpriv --pdeathsig KILL --); fi
  work=$(mktemp -d "${TMPDIR:-/tmp}/zav-soak-run.XXXXXX")
  sim_pid= flood_pid=
  cleanup() {
    [[ -z $flood_pid ]] || kill -KILL "$flood_pid" 2>/dev/null || true
    [[ -z $sim_pid ]] || kill -KILL "$sim_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
  }
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  [[ $1 != wine ]] || export WINEDEBUG=-all
  # Every failure of a run is looked at and counted; none ends the worker.
  set +e
  worker "$@"
  exit 0
fi

# --- outside: build what is missing, run the workers, count -------------------------
native_runs=${1:-100}
wine_runs=${2:-20}
[[ $native_runs =~ ^[0-9]+$ && $wine_runs =~ ^[0-9]+$ ]] || {
  echo "usage: $0 [NATIVE_RUNS [WINE_RUNS]]" >&2
  exit 2
}
read -r -a builds <<<"${ZAV_SOAK_BUILDS:-native wine}"
for b in "${builds[@]}"; do
  [[ $b == native || $b == wine ]] || { echo "soak.sh: unknown build '$b' (native, wine)" >&2; exit 2; }
done
for op in $soak_ops; do
  [[ $op == read || $op == write ]] || { echo "soak.sh: unknown operation '$op' in ZAV_SOAK_OPS (read, write)" >&2; exit 2; }
done
jobs=${ZAV_SOAK_JOBS:-4}
[[ $jobs =~ ^[1-9][0-9]*$ ]] || { echo "soak.sh: ZAV_SOAK_JOBS must be a positive number" >&2; exit 2; }
first=${ZAV_SOAK_FIRST:-0}
export ZAV_SOAK_SEED=${ZAV_SOAK_SEED:-$(date +%s)}
export ZAV_SOAK_KEEP=${ZAV_SOAK_KEEP:-$(mktemp -d "${TMPDIR:-/tmp}/zav-soak.XXXXXX")}
mkdir -p "$ZAV_SOAK_KEEP"

if [[ ${ZAV_SOAK_NO_BUILD:-0} != 1 ]]; then
  bash scripts/install_deps.sh
  cmake --preset linux >/dev/null
  cmake --build --preset linux -j "$(nproc)" --target ZavAPI zavsim zavflood zavimage >/dev/null
  if [[ " ${builds[*]} " == *" wine "* ]] && ((wine_runs > 0)); then
    cmake --preset windows >/dev/null
    cmake --build --preset windows -j "$(nproc)" --target ZavAPI zavimage >/dev/null
  fi
fi

results=$(mktemp -d "${TMPDIR:-/tmp}/zav-soak-results.XXXXXX")
pids=()
stop_all() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$results"
  exit "$1"
}
trap 'stop_all 130' INT
trap 'stop_all 143' TERM
trap 'rm -rf "$results"' EXIT
echo "soak: seed $ZAV_SOAK_SEED, logs of runs that were not identical in $ZAV_SOAK_KEEP"
status=0
for build in "${builds[@]}"; do
  runs=$native_runs
  [[ $build == native ]] || runs=$wine_runs
  ((runs > 0)) || continue
  wine=()
  [[ $build == native ]] || wine=(--wine)
  started=$SECONDS
  end=$((first + runs))
  pids=()
  for ((w = 0; w < jobs && w < runs; ++w)); do
    bash scripts/private_network.sh "${wine[@]}" -- \
      bash "$root/scripts/soak.sh" --worker "$build" $((first + w)) "$jobs" "$end" "$results/$build.$w" \
      >"$results/$build.$w.log" 2>&1 &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || true; done
  pids=()
  declare -A counts=([identical]=0 [differing]=0 [hung]=0 [crashed]=0)
  declare -A reads=([ok]=0 [differing]=0 [hung]=0 [crashed]=0 [skipped]=0)
  declare -A writes=([ok]=0 [differing]=0 [hung]=0 [crashed]=0 [skipped]=0)
  done_runs=0
  while read -r i state rstate wstate secs reason; do
    done_runs=$((done_runs + 1))
    counts[$state]=$((counts[$state] + 1))
    reads[$rstate]=$((reads[$rstate] + 1))
    writes[$wstate]=$((writes[$wstate] + 1))
    if [[ $state != identical ]]; then
      echo "$build run $i (seed $((ZAV_SOAK_SEED + i)), ${secs} s): $state: $reason"
      echo "  logs: $ZAV_SOAK_KEEP/$build-$i; again: ZAV_SOAK_BUILDS=$build ZAV_SOAK_SEED=$ZAV_SOAK_SEED ZAV_SOAK_FIRST=$i bash scripts/soak.sh 1 1"
    fi
  done < <(cat "$results/$build".[0-9]* 2>/dev/null | sort -n)
  if ((done_runs != runs)); then
    echo "$build: only $done_runs of $runs runs reported; the workers' output:"
    tail -n 20 "$results/$build".*.log
    status=1
  fi
  detail=
  [[ " $soak_ops " != *" read "* ]] ||
    detail+="reads ${reads[ok]} identical, ${reads[differing]} differing, ${reads[hung]} hung, ${reads[crashed]} crashed; "
  [[ " $soak_ops " != *" write "* ]] ||
    detail+="writes ${writes[ok]} identical, ${writes[differing]} differing, ${writes[hung]} hung, ${writes[crashed]} crashed; "
  echo "$build: $detail$((SECONDS - started)) s"
  echo "$build: ${counts[identical]} identical, ${counts[differing]} differing, ${counts[hung]} hung, ${counts[crashed]} crashed"
  ((counts[identical] == runs)) || status=1
  unset counts reads writes
done
rmdir "$ZAV_SOAK_KEEP" 2>/dev/null || true
exit "$status"
