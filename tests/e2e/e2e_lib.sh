# Shared helper of the end-to-end scenarios: zavimage (native, or the Windows
# build under Wine) against simulated units of zavsim on loopback. Sourced by
# each scenario script, which then calls e2e_init "$@" with
#
#   --zavimage PATH --zavsim PATH [--wine] [--read-range PATH] [-- SCENARIO ARGS]
#
# and finds its own arguments in E2E_ARGS. Everything runs in a fresh work
# directory that is removed at exit; zavsim and any zavimage still running are
# ended there too. Every wait is bounded. A failure prints what went wrong and
# the end of the logs of the programs involved.
set -euo pipefail

E2E_NAME=$(basename "${BASH_SOURCE[1]:-e2e}" .sh)
E2E_ZAVIMAGE=
E2E_ZAVSIM=
E2E_READ_RANGE=
E2E_WINE=0
E2E_WORK=
E2E_ARGS=()
E2E_SIM_PID=
E2E_BG_PID=
E2E_RC=0
E2E_KEEPER_PID=
E2E_KEEPER_FD=
# Upper bound of one program run; far above any scenario's need, below CTest's TIMEOUT.
E2E_RUN_LIMIT_S=${E2E_RUN_LIMIT_S:-90}

e2e_log() { echo "[$E2E_NAME $(date +%T.%3N)] $*" >&2; }

# Ends the scenario as failed, with the end of every log of the work directory.
e2e_fail() {
  echo "[$E2E_NAME] FAIL: $*" >&2
  if [[ -n $E2E_WORK && -d $E2E_WORK ]]; then
    local f
    for f in "$E2E_WORK"/*.err "$E2E_WORK"/*.out "$E2E_WORK"/sim.log; do
      [[ -s $f ]] || continue
      # The library's lines run on for long stretches: the end by bytes.
      echo "----- end of $(basename "$f")" >&2
      tail -n 25 "$f" | tail -c 2500 | tr -d '\r' >&2
      echo >&2
    done
  fi
  exit 1
}

e2e_cleanup() {
  local rc=$?
  trap - EXIT
  if [[ -n $E2E_BG_PID ]]; then kill -KILL "$E2E_BG_PID" 2>/dev/null || true; fi
  if [[ -n $E2E_SIM_PID ]]; then kill -KILL "$E2E_SIM_PID" 2>/dev/null || true; fi
  e2e_wine_keeper_stop
  wait 2>/dev/null || true
  if [[ -n $E2E_WORK && -d $E2E_WORK ]]; then
    if [[ ${E2E_KEEP:-0} == 1 ]]; then e2e_log "work directory kept: $E2E_WORK"; else rm -rf "$E2E_WORK"; fi
  fi
  exit "$rc"
}

# The units answer a broadcast: refuse to run anywhere but in a namespace that
# holds loopback alone (scripts/private_network.sh makes one).
e2e_require_private_network() {
  local links
  if command -v ip >/dev/null 2>&1; then
    links=$(ip -o link show | awk -F': ' '{print $2}' | sort -u | tr '\n' ' ')
    if [[ $links != "lo " ]]; then
      echo "[$E2E_NAME] refusing to run: the network has interfaces other than loopback ($links)." >&2
      echo "[$E2E_NAME] Run inside a private network: bash scripts/private_network.sh [--wine] -- ctest ..." >&2
      exit 1
    fi
  elif [[ ${ZAV_PRIVATE_NET:-} != 1 ]]; then
    echo "[$E2E_NAME] refusing to run: not inside a private network (ZAV_PRIVATE_NET is not 1 and 'ip' is missing)." >&2
    echo "[$E2E_NAME] Run inside a private network: bash scripts/private_network.sh [--wine] -- ctest ..." >&2
    exit 1
  fi
}

e2e_init() {
  while (($#)); do
    case $1 in
      --zavimage) E2E_ZAVIMAGE=$2; shift 2 ;;
      --zavsim) E2E_ZAVSIM=$2; shift 2 ;;
      --read-range) E2E_READ_RANGE=$2; shift 2 ;;
      --wine) E2E_WINE=1; shift ;;
      --) shift; break ;;
      *) break ;;
    esac
  done
  E2E_ARGS=("$@")
  e2e_require_private_network
  [[ -x $E2E_ZAVSIM ]] || { echo "[$E2E_NAME] zavsim not found at '$E2E_ZAVSIM' (the Windows tests take it from the linux build)" >&2; exit 1; }
  [[ -f $E2E_ZAVIMAGE ]] || { echo "[$E2E_NAME] zavimage not found at '$E2E_ZAVIMAGE'" >&2; exit 1; }
  if ((E2E_WINE)); then
    if [[ -z ${WINEPREFIX:-} || ! -d $WINEPREFIX ]]; then
      echo "[$E2E_NAME] refusing to run: no Wine prefix; use scripts/private_network.sh --wine, which provides one and its wineserver" >&2
      exit 1
    fi
    export PATH=/usr/lib/wine:$PATH WINEDEBUG=-all
  fi
  E2E_WORK=$(mktemp -d "${TMPDIR:-/tmp}/zav-e2e-$E2E_NAME.XXXXXX")
  trap e2e_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  # A child dies with this script even when the script is killed outright
  # (CTest's timeout), so that no unit keeps the port for the next scenario.
  E2E_DEATHSIG=()
  if setpriv --help 2>/dev/null | grep -- --pdeathsig >/dev/null; then E2E_DEATHSIG=(setpriv --pdeathsig KILL --); fi
  cd "$E2E_WORK"
  if ((E2E_WINE)); then e2e_wine_keeper_start; fi
  e2e_log "$( ((E2E_WINE)) && echo "Windows build under Wine" || echo "native build"), work directory $E2E_WORK"
}

# Wine ends its desktop process (explorer.exe) within a second of the last
# program that used it, and the next program that loads COM starts it anew;
# in the prefix of private_network.sh that start waits 10 s for a service
# that does not come up ("Failed to start RpcSs service") and can leave the
# program's receive thread too late for the units' answers. An idle cmd.exe
# from the scenario's start to its end keeps the desktop, and every
# zavimage.exe starts at once.
e2e_wine_keeper_start() {
  mkfifo keeper.in
  "${E2E_DEATHSIG[@]}" wine64 cmd.exe <keeper.in >keeper.log 2>&1 &
  E2E_KEEPER_PID=$!
  exec {E2E_KEEPER_FD}>keeper.in
}

# Ends the keeper by closing its input; a cmd.exe that does not end is killed.
e2e_wine_keeper_stop() {
  [[ -n $E2E_KEEPER_PID ]] || return 0
  if [[ -n $E2E_KEEPER_FD ]]; then exec {E2E_KEEPER_FD}>&-; fi
  local i
  for ((i = 0; i < 40; ++i)); do kill -0 "$E2E_KEEPER_PID" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$E2E_KEEPER_PID" 2>/dev/null || true
  wait "$E2E_KEEPER_PID" 2>/dev/null || true
  E2E_KEEPER_PID= E2E_KEEPER_FD=
}

# Polls COMMAND every 50 ms until it succeeds or SECONDS pass.
e2e_wait_for() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < deadline)) || e2e_fail "timed out after ${seconds}s waiting for $what"
    sleep 0.05
  done
}

e2e_sha() { sha256sum "$1" | cut -d' ' -f1; }

# Writes zavsim's generated disk for the unit FLAGS describe to OUT.
e2e_disk() {
  local out=$1
  shift
  "$E2E_ZAVSIM" "$@" --write-image "$out" 2>>sim.log || e2e_fail "zavsim --write-image $* failed"
}

e2e_sim_ready() {
  [[ -s ready ]] && return 0
  kill -0 "$E2E_SIM_PID" 2>/dev/null || e2e_fail "zavsim exited before it was ready"
  return 1
}

# Starts zavsim with FLAGS (its log in sim.log) and waits until its ready file
# names as many units as FLAGS start (one without any --unit).
e2e_sim_start() {
  [[ -z $E2E_SIM_PID ]] || e2e_fail "zavsim is already running"
  rm -f ready
  local want=0 a
  for a in "$@"; do [[ $a == --unit ]] && want=$((want + 1)); done
  ((want)) || want=1
  e2e_log "zavsim $*"
  "${E2E_DEATHSIG[@]}" "$E2E_ZAVSIM" "$@" --log --ready-file ready 2>>sim.log &
  E2E_SIM_PID=$!
  e2e_wait_for 10 "zavsim's ready file" e2e_sim_ready
  local got
  got=$(grep -c '^unit ' ready || true)
  ((got == want)) || e2e_fail "zavsim's ready file lists $got unit(s), expected $want"
}

# Stops zavsim with SIGTERM (it flushes served images) and checks its exit status.
e2e_sim_stop() {
  [[ -n $E2E_SIM_PID ]] || return 0
  kill -TERM "$E2E_SIM_PID" 2>/dev/null || true
  local i
  for ((i = 0; i < 100; ++i)); do kill -0 "$E2E_SIM_PID" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$E2E_SIM_PID" 2>/dev/null || true
  local rc=0
  wait "$E2E_SIM_PID" || rc=$?
  E2E_SIM_PID=
  ((rc == 0)) || e2e_fail "zavsim ended with exit status $rc"
}

# The command line of host PROGRAM: as is natively, through wine64 for the Windows build.
e2e_host_cmd() {
  if ((E2E_WINE)); then E2E_CMD=(wine64 "$1"); else E2E_CMD=("$1"); fi
}

# Runs host PROGRAM ARGS in the work directory (relative file names work for
# both builds), bounded in time: standard output to NAME.out, standard error
# to NAME.err, the exit status in E2E_RC.
e2e_run() {
  local name=$1 prog=$2
  shift 2
  e2e_host_cmd "$prog"
  e2e_log "$(basename "$prog") $*"
  E2E_RC=0
  # The parent-death signal on both sides of timeout: neither outlives this script.
  "${E2E_DEATHSIG[@]}" timeout --kill-after=5 "$E2E_RUN_LIMIT_S" "${E2E_DEATHSIG[@]}" "${E2E_CMD[@]}" "$@" \
    >"$name.out" 2>"$name.err" </dev/null || E2E_RC=$?
  ((E2E_RC != 124 && E2E_RC != 137)) ||
    e2e_fail "$name: $(basename "$prog") did not end within ${E2E_RUN_LIMIT_S}s, or was killed (status $E2E_RC)"
  e2e_log "$name: exit status $E2E_RC"
}

e2e_zavimage() {
  local name=$1
  shift
  e2e_run "$name" "$E2E_ZAVIMAGE" "$@"
}

# Starts zavimage ARGS in the background (E2E_BG_PID is the process itself:
# natively zavimage, under Wine the wine64 process that runs zavimage.exe).
e2e_zavimage_start() {
  local name=$1
  shift
  [[ -z $E2E_BG_PID ]] || e2e_fail "a background zavimage is already running"
  e2e_host_cmd "$E2E_ZAVIMAGE"
  e2e_log "zavimage $* (in the background)"
  "${E2E_DEATHSIG[@]}" "${E2E_CMD[@]}" "$@" >"$name.out" 2>"$name.err" </dev/null &
  E2E_BG_PID=$!
}

e2e_bg_running() { kill -0 "$E2E_BG_PID" 2>/dev/null; }

# Kills the background zavimage with SIGKILL: no chance to cancel or save.
e2e_zavimage_kill() {
  kill -KILL "$E2E_BG_PID" 2>/dev/null || e2e_fail "the background zavimage had already ended"
  wait "$E2E_BG_PID" 2>/dev/null || true
  E2E_BG_PID=
}

# Lines of zavimage's standard error of run NAME without the carriage returns
# a Windows program may end them with.
e2e_err() { tr -d '\r' <"$1.err"; }

e2e_expect_rc() {
  local name=$1 want=$2
  ((E2E_RC == want)) || e2e_fail "$name: exit status $E2E_RC, expected $want"
}

# The result code zavimage reports for run NAME ("result code N (...)").
e2e_result_code() {
  e2e_err "$1" | sed -n 's/^zavimage: result code \([0-9]*\) .*/\1/p' | tail -n 1
}

e2e_expect_result() {
  local name=$1 want=$2 got
  got=$(e2e_result_code "$name")
  [[ $got == "$want" ]] || e2e_fail "$name: result code '${got:-none}', expected $want"
}

# The SHA-256 zavimage printed in run NAME for a complete image.
e2e_printed_sha() {
  e2e_err "$1" | sed -n "s/^zavimage: SHA-256 of '.*' ([0-9]* bytes): \([0-9a-f]\{64\}\)$/\1/p" | tail -n 1
}

# The map's blocks as "LBA COUNT STATE" lines in 512-byte sectors.
e2e_map_runs() {
  local line pos size state status_seen=0
  while IFS= read -r line; do
    line=${line%$'\r'}
    [[ -z $line || $line == '#'* ]] && continue
    # The first line that is not a comment holds the current position and status.
    if ((!status_seen)); then status_seen=1; continue; fi
    read -r pos size state <<<"$line"
    [[ $pos =~ ^0x[0-9A-Fa-f]+$ && $size =~ ^0x[0-9A-Fa-f]+$ ]] || e2e_fail "malformed map line '$line' in $1"
    echo "$((pos / 512)) $((size / 512)) $state"
  done <"$1"
}

# Checks read run NAME of IMAGE: exit status 0, result code 0, and both the
# file's and the printed SHA-256 equal WANT_SHA; the map is all '+'.
e2e_expect_image() {
  local name=$1 image=$2 want=$3 sectors=$4 file_sha printed_sha runs
  e2e_expect_rc "$name" 0
  e2e_expect_result "$name" 0
  file_sha=$(e2e_sha "$image")
  printed_sha=$(e2e_printed_sha "$name")
  [[ $file_sha == "$want" ]] || e2e_fail "$name: the image's SHA-256 $file_sha differs from the source's $want"
  [[ $printed_sha == "$want" ]] || e2e_fail "$name: zavimage printed SHA-256 '${printed_sha:-none}', the source's is $want"
  runs=$(e2e_map_runs "$image.map")
  [[ $runs == "0 $sectors +" ]] || e2e_fail "$name: the map is not one finished run of $sectors sectors: $runs"
}
