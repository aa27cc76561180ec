#!/usr/bin/env bash
# Runs a Windows test program under Wine with the native unit relay beside
# it, so its scripted units get loopback addresses of their own.
#   run_under_wine.sh NATIVE_BIN_DIR PROGRAM.exe [ARGS...]
set -euo pipefail
native=$1
shift
relay=$native/unit_relay
if [[ ! -x $relay ]]; then
  echo "run_under_wine.sh: $relay is missing; build the linux preset first" >&2
  exit 1
fi
port=$((52100 + RANDOM % 100))
"$relay" --port "$port" &
relay_pid=$!
trap 'kill $relay_pid 2>/dev/null || true' EXIT
export ZAV_UNIT_RELAY=$port
export WINEDEBUG=${WINEDEBUG:--all}
PATH=/usr/lib/wine:$PATH wine64 "$@"
