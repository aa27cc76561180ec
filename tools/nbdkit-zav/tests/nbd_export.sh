#!/usr/bin/env bash
# The zav plugin's export read by NBD clients (nbdcopy, nbdinfo, Python's nbd
# module) from a simulated unit:
#   clean      nbdcopy of a 64 MiB disk equals it byte for byte; 500 random
#              4 KiB reads equal it; a write is refused, the disk unchanged
#   bad        a bad sector fails the reads over it with EIO, only those
#   vanish     the unit vanishing mid-read fails that read within a bound;
#              once it is back, reads work again
#   wirefilter nbdcopy through vde2's wirefilter at 1% loss each way is exact
# Nothing of the library reaches nbdkit's standard output in any of them.
#   nbd_export.sh COMMON... -- PLUGIN SCENARIO
source "$(dirname "${BASH_SOURCE[0]}")/../../../tests/e2e/e2e_lib.sh"
e2e_init "$@"
set -- "${E2E_ARGS[@]}"
plugin=$1 scenario=$2
checks=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/nbd_checks.py
python=/usr/bin/python3 # Debian's, which has python3-libnbd
sock=$E2E_WORK/nbd.sock
uri="nbd+unix:///?socket=$sock"
NS_PREFIX=() # a command prefix that runs nbdkit in another network namespace

nbd_ready() {
  [[ -s nbd.pid && -S $sock ]] && return 0
  kill -0 "$E2E_BG_PID" 2>/dev/null || e2e_fail "nbdkit exited before it served"
  return 1
}

# Serves the plugin with PARAMS on the socket; its debug output in nbdkit.err.
nbd_start() {
  rm -f nbd.pid "$sock"
  e2e_log "nbdkit zav $*"
  "${E2E_DEATHSIG[@]}" "${NS_PREFIX[@]}" nbdkit -f -v -U "$sock" -P "$E2E_WORK/nbd.pid" "$plugin" "$@" \
    >nbdkit.out 2>nbdkit.err </dev/null &
  E2E_BG_PID=$!
  e2e_wait_for 20 "nbdkit's pid file" nbd_ready
}

nbd_stop() {
  kill -TERM "$(cat nbd.pid)" 2>/dev/null || true
  local i
  for ((i = 0; i < 100; ++i)); do kill -0 "$E2E_BG_PID" 2>/dev/null || break; sleep 0.05; done
  kill -KILL "$E2E_BG_PID" 2>/dev/null || true
  wait "$E2E_BG_PID" 2>/dev/null || true
  E2E_BG_PID=
  # nbdkit may serve on standard output (-s): the library's lines must not be there.
  [[ ! -s nbdkit.out ]] || e2e_fail "nbdkit's standard output holds: $(head -c 300 nbdkit.out)"
  grep -q '^nbdkit: debug: zavapi: Opening Completed' nbdkit.err ||
    e2e_fail "the library's lines are not in nbdkit's debug output"
}

checks() {
  e2e_log "nbd_checks $*"
  timeout 120 "$python" "$checks" "$sock" disk.img "$@" >>checks.err 2>&1 ||
    e2e_fail "nbd_checks $*: $(tail -n 3 checks.err)"
  tail -n 2 checks.err >&2
}

copy_exact() {
  local t0=$SECONDS
  timeout 120 nbdcopy "$uri" copy.img 2>nbdcopy.err || e2e_fail "nbdcopy failed: $(tail -n 3 nbdcopy.err)"
  cmp copy.img disk.img || e2e_fail "nbdcopy's copy differs from the disk"
  e2e_log "nbdcopy's copy equals the disk ($((SECONDS - t0)) s)"
  rm -f copy.img
}

case $scenario in
  clean)
    e2e_disk disk.img --size 64M
    e2e_sim_start --size 64M
    nbd_start
    [[ $(nbdinfo --size "$uri") == $((64 << 20)) ]] || e2e_fail "nbdinfo does not see the disk's size"
    copy_exact
    checks stdio "$plugin"
    checks random 500
    checks write
    nbd_stop
    e2e_sim_stop
    grep -q '^zavsim: write requests received: 0$' sim.log || e2e_fail "the unit received a write request"
    ;;
  bad)
    # 16,000 sectors: the size found by searching is not a power of two. The
    # unit is the second of two, chosen by its address.
    e2e_disk disk.img --unit 127.0.0.9 --size 8192000
    # Bad sectors where the size search looks too (LBA 2^13 - 1, the last).
    e2e_sim_start --unit 127.0.0.5 --size 4M --unit 127.0.0.9 --size 8192000 --bad 5000:0x7 --bad 8191:0x3 \
      --bad 15999:0x7
    nbd_start address=127.0.0.9
    [[ $(nbdinfo --size "$uri") == 8192000 ]] || e2e_fail "nbdinfo does not see the disk's size"
    checks bad 5000
    if timeout 60 nbdcopy "$uri" copy.img 2>nbdcopy.err; then e2e_fail "nbdcopy of a disk with a bad sector succeeded"; fi
    grep -q 'LBA 5000 is bad' nbdkit.err || e2e_fail "nbdkit's log does not name the bad sector"
    nbd_stop
    # The other unit by its address: whichever index each got, both are found.
    nbd_start address=127.0.0.5
    [[ $(nbdinfo --size "$uri") == $((4 << 20)) ]] || e2e_fail "address=127.0.0.5 did not serve that unit's disk"
    nbd_stop
    e2e_sim_stop
    ;;
  vanish)
    # After 2,000 data packets the unit is gone for 6 s; the plugin gives a
    # read 2 s without data.
    e2e_disk disk.img --size 16M
    e2e_sim_start --size 16M --vanish 2000:6000
    nbd_start timeout=2
    checks vanish 10 7
    grep -q 'no data from the unit for 2 s' nbdkit.err || e2e_fail "nbdkit's log does not say why the read failed"
    nbd_stop
    e2e_sim_stop
    ;;
  wirefilter)
    for t in vde_switch vde_plug wirefilter nsenter; do
      command -v "$t" >/dev/null || { e2e_log "SKIP: $t missing (vde2)"; exit 77; }
    done
    [[ $(id -u) == 0 ]] || { e2e_log "SKIP: the taps need root"; exit 77; }
    source "$(dirname "${BASH_SOURCE[0]}")/vde_link.sh"
    vde_link_up 1 1
    e2e_disk disk.img --size 32M
    # Paced below what one wirefilter keeps up with.
    "${E2E_DEATHSIG[@]}" nsenter -t "$VDE_UNIT_NS" -n -- "$E2E_ZAVSIM" --unit 127.0.0.5 --size 32M --rate 15000 \
      --ready-file ready 2>>sim.log &
    E2E_SIM_PID=$!
    e2e_wait_for 10 "zavsim's ready file" e2e_sim_ready
    NS_PREFIX=(nsenter -t "$VDE_HOST_NS" -n --)
    nbd_start address=127.0.0.5 wait=10
    copy_exact
    grep -q 'R=[0-9]*(exp:' nbdkit.err || e2e_fail "no datagram was lost on the way: the link did not lose"
    nbd_stop
    e2e_sim_stop
    ;;
  *) e2e_fail "unknown scenario $scenario" ;;
esac
e2e_log "$scenario: passed"
