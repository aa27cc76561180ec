#!/usr/bin/env bash
# Runs the deterministic simulation of the link: the protocol core against a
# simulated unit and network on a virtual clock, one whole random run per
# seed (a few reads, writes, summary maps and cancels with the unit's and
# the network's faults drawn from the seed), every invariant checked. Prints
# each violation with its seed, the operations run, and last the line
#   N runs, N violations, N runs/s
# Exits non-zero when there was a violation. Builds the linux preset's
# runner first. No socket is opened: no private network is needed.
#
#   bash scripts/simulate.sh [RUNS]          seeds 1..RUNS (default 10000)
#   bash scripts/simulate.sh --seed N        the one run of seed N
#   bash scripts/simulate.sh --seed N --trace    ... with every event and the core's log lines
#   bash scripts/simulate.sh 1000000 --first 5000001 --jobs 8
#
# Other options go to the runner (build/linux/bin/simulate): --first N (the
# first seed), --jobs N (threads; default the cores, at most 8; a seed's run
# is the same on any thread), --describe (what each failing run's unit,
# network and host are), --heaviest N (the runs that took most events),
# --stop (end at the first failing run), --skip FILE (seeds not to run) and
# --known FILE (kinds of violation counted apart), the last three for
# scripts/mutate.sh. A run that crashes names its seed on stderr.
# A line before the last counts the strays, failed sends, restarts and the
# stale data packets taken that nothing tells from fresh ones (docs/API.md).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
if [[ ! -f build/linux/CMakeCache.txt ]]; then
  cmake --preset linux >/dev/null
fi
cmake --build build/linux --target simulate -j "$(( $(nproc) < 8 ? $(nproc) : 8 ))" >/dev/null
exec build/linux/bin/simulate "$@"
