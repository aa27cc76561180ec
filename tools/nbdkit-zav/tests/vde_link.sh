# A real network link for nbd_export.sh: the host and the unit each in a
# network namespace of its own with a tap on a vde2 hub, the two hubs joined
# by wirefilter. Addresses stay in 127.0.0.0/8 across the taps (the host
# 127.0.0.2, the unit 127.0.0.5); the discovery broadcast crosses the link.
# Needs root. Sourced after e2e_init: the link comes down with the scenario.
#
#   vde_link_up LOSS_PCT DELAY_MS   sets VDE_HOST_NS and VDE_UNIT_NS (pids to nsenter)

VDE_PIDS=()
VDE_HOST_NS=
VDE_UNIT_NS=

vde_link_down() {
  local p
  for p in "${VDE_PIDS[@]}"; do kill -- "-$p" 2>/dev/null || kill "$p" 2>/dev/null || true; done
  VDE_PIDS=()
}
trap 'rc=$?; vde_link_down; (exit $rc); e2e_cleanup' EXIT

# A namespace kept by a sleeping process, in a process group of its own.
vde_new_ns() {
  setsid unshare --net sleep 600 &
  local pid=$! i
  VDE_PIDS+=("$pid")
  for ((i = 0; i < 100; ++i)); do
    [[ $(readlink "/proc/$pid/ns/net" 2>/dev/null) != "$(readlink /proc/self/ns/net)" ]] && break
    sleep 0.01
  done
  ((i < 100)) || e2e_fail "no network namespace of its own for $pid"
  VDE_NS=$pid
}

vde_side() {
  local ns=$1 tap=$2 addr=$3 hub=$4
  local in=(nsenter -t "$ns" -n --)
  "${in[@]}" ip link set lo up
  "${in[@]}" ip addr del 127.0.0.1/8 dev lo
  "${in[@]}" ip addr add 127.0.0.1/32 dev lo
  "${in[@]}" ip tuntap add dev "$tap" mode tap
  "${in[@]}" sysctl -qw net.ipv4.conf.all.route_localnet=1 "net.ipv4.conf.$tap.route_localnet=1"
  "${in[@]}" ip addr add "$addr/24" dev "$tap" scope global
  "${in[@]}" ip link set "$tap" up
  "${in[@]}" ip route replace default dev "$tap"
  setsid "${in[@]}" vde_plug "tap://$tap" "vde://$hub" </dev/null >/dev/null 2>&1 &
  VDE_PIDS+=($!)
}

vde_link_up() {
  local loss=$1 delay=$2 h
  for h in hub1 hub2; do
    vde_switch --hub --sock "$E2E_WORK/$h" --daemon --pidfile "$E2E_WORK/$h.pid" >/dev/null 2>&1 ||
      e2e_fail "vde_switch did not start"
    # The daemon writes its pid file after the parent has returned.
    e2e_wait_for 5 "vde_switch's pid file" test -s "$E2E_WORK/$h.pid"
    VDE_PIDS+=("$(cat "$E2E_WORK/$h.pid")")
  done
  vde_new_ns
  VDE_HOST_NS=$VDE_NS
  vde_new_ns
  VDE_UNIT_NS=$VDE_NS
  vde_side "$VDE_HOST_NS" tapH 127.0.0.2 "$E2E_WORK/hub1"
  vde_side "$VDE_UNIT_NS" tapU 127.0.0.5 "$E2E_WORK/hub2"
  # wirefilter ends with its standard input: a sleeping process feeds it.
  setsid sh -c "sleep 600 | exec wirefilter -v $E2E_WORK/hub1:$E2E_WORK/hub2 -d $delay -l $loss" \
    >wirefilter.log 2>&1 &
  VDE_PIDS+=($!)
  sleep 0.5
  e2e_log "vde2 link up: wirefilter ${loss}% loss each way, ${delay} ms each way"
}
