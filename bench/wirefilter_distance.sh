#!/usr/bin/env bash
# The "20 ms each way, 1% loss" read of run_bench.py's distance row through a
# real network emulator instead of zavsim --delay: the host and the unit in
# namespaces of their own, each with a tap on a vde2 hub, the two hubs joined
# by wirefilter (delay each way, loss and duplication in percent, both ways).
# A check of zavsim's distance against a network stack's; not part of
# bench.sh (it needs root for the taps, and wirefilter spins a core).
#
#   bash bench/wirefilter_distance.sh [REPS] [SECTORS]
#
# Runs itself inside scripts/private_network.sh, so that nothing it starts
# outlives it and the discovery broadcast stays on the taps. Prints one JSON
# line per read and the medians. Environment: ZAV_WF_DELAY_MS (20),
# ZAV_WF_LOSS_PCT (1), ZAV_WF_RATE (20000, the unit's datagrams/s).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
reps=${1:-5}
sectors=${2:-16384}
delay=${ZAV_WF_DELAY_MS:-20}
loss=${ZAV_WF_LOSS_PCT:-1}
rate=${ZAV_WF_RATE:-20000}
bin=$root/build/linux/bin

if [[ ${ZAV_PRIVATE_NET:-} != 1 ]]; then
  [[ $(id -u) == 0 ]] || { echo "wirefilter_distance.sh: needs root (tap devices)" >&2; exit 1; }
  for t in vde_switch vde_plug wirefilter; do
    command -v "$t" >/dev/null || { echo "wirefilter_distance.sh: $t missing (Debian's vde2)" >&2; exit 1; }
  done
  exec bash "$root/scripts/private_network.sh" -- bash "$(readlink -f "${BASH_SOURCE[0]}")" "$@"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zav-wf.XXXXXX")
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A network namespace kept by a sleeping process; commands enter it by its pid.
new_ns() {
  unshare --net sleep infinity &
  pids+=($!)
  NS=$!
  # Entered only once unshare has made it (before, the pid is still ours).
  local i
  for ((i = 0; i < 100; ++i)); do
    [[ $(readlink "/proc/$NS/ns/net") != "$(readlink /proc/self/ns/net)" ]] && return 0
    sleep 0.01
  done
  echo "wirefilter_distance.sh: no namespace of its own for $NS" >&2
  exit 1
}
in_ns() {
  local ns=$1
  shift
  nsenter -t "$ns" -n -- "$@"
}

# Each side: lo keeps 127.0.0.1 alone, the tap carries ADDR/24 (loopback
# addresses may cross it with route_localnet), and every route leads to it.
side() {
  local ns=$1 tap=$2 addr=$3 hub=$4
  in_ns "$ns" ip link set lo up
  in_ns "$ns" ip addr del 127.0.0.1/8 dev lo
  in_ns "$ns" ip addr add 127.0.0.1/32 dev lo
  in_ns "$ns" ip tuntap add dev "$tap" mode tap
  in_ns "$ns" sysctl -qw net.ipv4.conf.all.route_localnet=1 "net.ipv4.conf.$tap.route_localnet=1"
  in_ns "$ns" ip addr add "$addr/24" dev "$tap" scope global
  in_ns "$ns" ip link set "$tap" up
  in_ns "$ns" ip route replace default dev "$tap"
  in_ns "$ns" vde_plug "tap://$tap" "vde://$hub" </dev/null >/dev/null 2>&1 &
  pids+=($!)
}

vde_switch --hub --sock "$work/hub1" --daemon --pidfile "$work/hub1.pid"
vde_switch --hub --sock "$work/hub2" --daemon --pidfile "$work/hub2.pid"
pids+=("$(cat "$work/hub1.pid")" "$(cat "$work/hub2.pid")")
new_ns
host=$NS
new_ns
unit=$NS
side "$host" tapH 127.0.0.2 "$work/hub1"
side "$unit" tapU 127.0.0.5 "$work/hub2"

# wirefilter stops when its standard input ends: fed by a sleeping process,
# the two in a process group of their own that unlink ends.
link() {
  setsid sh -c "sleep infinity | exec wirefilter -v $work/hub1:$work/hub2 -d $delay -l $1" >/dev/null 2>&1 &
  LINK=$!
  sleep 0.5
}
unlink() {
  kill -- "-$LINK" 2>/dev/null || true
  wait "$LINK" 2>/dev/null || true
}

read_once() {
  rm -f "$work/ready"
  in_ns "$unit" "$bin/zavsim" --unit 127.0.0.5 --size $((sectors * 512)) --rate "$rate" \
    --ready-file "$work/ready" 2>"$work/unit.err" &
  local sim=$!
  local i
  for ((i = 0; i < 200; ++i)); do [[ -s $work/ready ]] && break; sleep 0.05; done
  in_ns "$host" timeout 120 "$bin/host_read" "$sectors" 10 0 100 2>"$work/host.err" >/dev/null || true
  kill "$sim" 2>/dev/null || true
  wait "$sim" 2>/dev/null || true
  LINE=$(grep '^{' "$work/host.err" | tail -n 1) || true
  [[ -n $LINE ]] || LINE='{"status": -1, "seconds": 0}'
}

results=()
for ((r = 0; r < reps; ++r)); do
  for l in 0 "$loss"; do
    link "$l"
    read_once
    unlink
    echo "loss $l%: $LINE"
    results+=("$l $LINE")
  done
done
printf '%s\n' "${results[@]}" | /usr/bin/python3 -c '
import json, statistics, sys
runs = {}
for line in sys.stdin:
    loss, rest = line.split(" ", 1)
    r = json.loads(rest)
    runs.setdefault(loss, []).append(r)
med = {k: statistics.median(r["seconds"] for r in v) for k, v in runs.items()}
ok = all(r.get("status") == 0 for v in runs.values() for r in v)
clean, lossy = med.get("0"), [v for k, v in med.items() if k != "0"]
print("median seconds: %s; lossy vs clean rate %.3f; every read complete: %s" % (
    med, clean / lossy[0] if clean and lossy else 0, ok))
'
