#!/usr/bin/env bash
# Runs a command in a private network namespace that holds only loopback, with a default
# route and the limited broadcast (255.255.255.255) delivered on lo, so programs that
# broadcast or open the library's link never reach a real network. With --wine the command
# also gets a fresh Wine prefix whose wineserver lives inside the namespace, because Wine
# creates every socket inside the wineserver.
#
#   scripts/private_network.sh [--wine] -- CMD ARGS...
#
# The namespace also has its own process-id space, so whatever CMD leaves running (a
# simulated unit, a wineserver) is killed when CMD ends. The exit status is CMD's.
set -euo pipefail

usage() { echo "usage: $0 [--wine] -- CMD [ARGS...]"; }

wine=0
while (($#)); do
  case $1 in
    --wine) wine=1; shift ;;
    --) shift; break ;;
    -h | --help) usage; exit 0 ;;
    -*) usage >&2; exit 2 ;;
    *) break ;;
  esac
done
(($#)) || { usage >&2; exit 2; }

wine_dir=/usr/lib/wine

# Inside (the re-run below): make loopback the whole network, check that a broadcast
# arrives, then run CMD with ZAV_PRIVATE_NET=1. A call from CMD makes a namespace of its own.
if [[ "${ZAV_PRIVATE_NET:-}" == enter ]]; then
  export ZAV_PRIVATE_NET=1
  prefix=$ZAV_WINE_PREFIX
  unset ZAV_WINE_PREFIX
  ip link set lo up
  ip route replace default dev lo
  # Without a source address a broadcast leaves from 0.0.0.0; a real host sends from its own.
  ip route replace broadcast 255.255.255.255 dev lo table local src 127.0.0.1
  route=$(ip route get 255.255.255.255)
  if [[ "$route" != "broadcast 255.255.255.255 dev lo "* ]]; then
    echo "private_network.sh: broadcast not routed into lo: $route" >&2
    exit 1
  fi
  # A real datagram, from a socket on every address to one on another port. Debian's python3
  # first: a version manager's shim on PATH costs a quarter of a second.
  python=/usr/bin/python3
  [[ -x $python ]] || python=python3
  "$python" - <<'EOF'
import socket, sys
try:
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.bind(("0.0.0.0", 0))
    rx.settimeout(2)
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    tx.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    tx.bind(("0.0.0.0", 0))
    tx.sendto(b"private-network-check", ("255.255.255.255", rx.getsockname()[1]))
    data, _ = rx.recvfrom(64)
except OSError as e:
    sys.exit(f"private_network.sh: a broadcast on lo did not arrive: {e}")
if data != b"private-network-check":
    sys.exit("private_network.sh: the broadcast check received something else")
EOF

  if ((wine)); then
    # No Mono or Gecko installer prompts, and no menu entries written into $HOME.
    export PATH="$wine_dir:$PATH" WINEPREFIX="$prefix" WINEDEBUG=-all \
      WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
    trap 'wineserver -k 2>/dev/null || true' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    wineserver -p
    # The prefix's first start prints harmless complaints (no 32-bit Wine, no system32 yet).
    if ! wine64 wineboot -i >"$prefix/wineboot.log" 2>&1; then
      cat "$prefix/wineboot.log" >&2
      echo "private_network.sh: wineboot failed" >&2
      exit 1
    fi
    # Wine ends the prefix's desktop and services about a second after the
    # last program exits, and starting them again waits some 10 s (RpcSs):
    # every test program would pay it. An idle cmd.exe, reading a pipe that
    # stays open, keeps them up for the whole run; wineserver -k ends it.
    mkfifo "$prefix/keeper.in"
    wine64 cmd.exe <"$prefix/keeper.in" >"$prefix/keeper.log" 2>&1 &
    exec {keeper_fd}>"$prefix/keeper.in"
  fi
  status=0
  "$@" || status=$?
  exit "$status"
fi

# Outside: make the namespace and run this script again inside it.
self=$(readlink -f "${BASH_SOURCE[0]}")
if [[ "$(id -u)" == 0 ]]; then
  ns=(unshare --net)
else
  # A user namespace for the right to set up lo. CMD keeps the caller's uid, as it would
  # outside (upstream Wine names its server directory after the uid, and under a mapped
  # root would use the real root's); --keep-caps carries the network rights across exec.
  ns=(unshare --net --map-current-user --keep-caps)
fi
ns+=(--pid --fork --kill-child --mount-proc)

# Debian's Wine keeps its server socket in $TMPDIR/wine-XXXXXX, named in $WINEPREFIX/wineserver.
remove_prefix() {
  local server_dir
  server_dir=$(cat "$prefix/wineserver" 2>/dev/null) || true
  if [[ "$server_dir" == wine-?????? ]]; then rm -rf "${TMPDIR:-/tmp}/$server_dir"; fi
  rm -rf "$prefix"
}

args=()
prefix=
if ((wine)); then
  prefix=$(mktemp -d "${TMPDIR:-/tmp}/zav-wine.XXXXXX")
  trap remove_prefix EXIT
  # Upstream Wine names the server socket after the prefix folder's device and inode, which a
  # removed prefix may have had: a server still running for that one would serve us from its
  # namespace.
  WINEPREFIX=$prefix "$wine_dir/wineserver" -k 2>/dev/null || true
  args=(--wine)
fi

# Waited for in the background so that a signal ends the run at once: killing unshare kills
# its first child (--kill-child), and with it everything in the namespace.
ZAV_PRIVATE_NET=enter ZAV_WINE_PREFIX=$prefix "${ns[@]}" -- bash "$self" "${args[@]}" -- "$@" <&0 &
child=$!
stop() { kill -KILL "$child" 2>/dev/null; wait "$child" 2>/dev/null || true; exit "$1"; }
trap 'stop 130' INT
trap 'stop 143' TERM
status=0
wait "$child" || status=$?
exit "$status"
