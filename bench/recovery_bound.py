#!/usr/bin/env python3
"""The best rate a read can keep on a lossy, distant link: a computed bound.

A read of SIZE bytes from a unit that streams RATE datagrams a second, each
with BYTES data bytes (N = SIZE / BYTES data packets), across a network with
a one-way delay d and a loss rate p on every data packet, lost each
independently of the others. The host keeps every datagram that arrives,
past any hole, and asks again only for what is missing. What the protocol
allows:

- A request names one contiguous range and the unit streams it at RATE
  from its first datagram; a new request ends the stream under way. So the
  host can ask for the next range only once the current one is in (it
  learns that a range is done from its last datagram or the response right
  behind it), and each request costs a round trip, 2d, with the unit idle.
- A pass: the first streams the whole range; each later one asks again for
  what is still missing. Every hole of a pass is sent again once in the
  next pass, and is lost again with probability p.

Two ways to plan a pass, both computed:

- merged (one request per pass): the pass re-streams the whole span from
  its first hole to its last, the good datagrams between them too. A pass
  costs 2d + span / RATE.
- by cost (the planner's rule): two neighbouring holes go into one request
  when re-streaming the good datagrams between them takes less than a
  round trip (gap / RATE < 2d), else into two requests, each of them a
  round trip. Where every gap is shorter than a round trip this is the
  merged plan; on a short link it asks for each hole on its own. Since the
  holes a pass leaves do not depend on how it was planned, choosing each
  pass's cheapest plan this way is the cheapest read.

The read takes the sum over its requests of 2d + (datagrams streamed) /
RATE; a clean read is the first pass alone, 2d + N / RATE. The ratio is the
clean time over the lossy one: the rate a lossy read keeps of the clean
rate at the same distance, the figure the benchmark measures (its "20 ms
each way, 1% loss" row). The bound is an upper bound on that figure: it
takes requests and responses as never lost, the unit's rate as exact, the
host as deciding at once, and counts no timeout (a lost request or a lost
last datagram of a pass costs a real host a timer's wait).

The loss draws are seeded (Monte Carlo over TRIALS reads); the table gives
the ratio of the clean time to the median lossy time, as the benchmark
takes medians, and the mean passes. With --json it prints every figure.

    recovery_bound.py [--size BYTES] [--rate N] [--bytes N] [--trials N]
                      [--seed N] [--json]
"""
import argparse
import json
import math
import random
import statistics
import sys

DELAYS_MS = [0.1, 1, 5, 20, 50]
LOSSES = [0.001, 0.01, 0.05]


def first_pass_holes(rng, n, p):
    """Indices of the data packets lost in a stream of n, drawn gap by gap."""
    holes = []
    if p <= 0:
        return holes
    log_q = math.log1p(-p)
    i = -1
    while True:
        # The gap before the next loss is geometric: floor(log U / log(1-p)).
        i += 1 + int(math.log(1.0 - rng.random()) / log_q)
        if i >= n:
            return holes
        holes.append(i)


def plan(holes, rtt_datagrams, by_cost):
    """The requests of a pass as (first, last) index ranges."""
    if not by_cost:
        return [(holes[0], holes[-1])]
    ranges = [[holes[0], holes[0]]]
    for h in holes[1:]:
        gap = h - ranges[-1][1] - 1  # good datagrams between the two holes
        if gap < rtt_datagrams:
            ranges[-1][1] = h
        else:
            ranges.append([h, h])
    return [tuple(r) for r in ranges]


def one_read(rng, n, p, rtt_s, rate, by_cost):
    """Seconds of one lossy read, and its passes."""
    seconds = rtt_s + n / rate
    holes = first_pass_holes(rng, n, p)
    passes = 1
    while holes:
        passes += 1
        for first, last in plan(holes, rtt_s * rate, by_cost):
            seconds += rtt_s + (last - first + 1) / rate
        holes = [h for h in holes if rng.random() < p]
    return seconds, passes


def bound(delay_ms, p, size, rate, data_bytes, trials, seed, by_cost):
    n = size // data_bytes
    rtt = 2 * delay_ms / 1000.0
    clean = rtt + n / rate
    rng = random.Random("%s/%s/%s/%s" % (seed, delay_ms, p, by_cost))
    runs = [one_read(rng, n, p, rtt, rate, by_cost) for _ in range(trials)]
    secs = [r[0] for r in runs]
    return {
        "delay_ms": delay_ms, "loss": p, "plan": "by cost" if by_cost else "merged",
        "clean_s": clean, "lossy_median_s": statistics.median(secs), "lossy_mean_s": statistics.mean(secs),
        "ratio": clean / statistics.median(secs), "ratio_of_mean": clean / statistics.mean(secs),
        "passes_mean": statistics.mean(r[1] for r in runs),
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--size", type=int, default=8 << 20, help="bytes read (default 8 MiB)")
    ap.add_argument("--rate", type=float, default=20000, help="the unit's datagrams per second (default 20,000)")
    ap.add_argument("--bytes", type=int, default=1024, help="data bytes per datagram (default 1024)")
    ap.add_argument("--trials", type=int, default=2000, help="reads drawn per figure (default 2000)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--json", action="store_true", help="every figure as JSON")
    args = ap.parse_args()
    rows = [bound(d, p, args.size, args.rate, args.bytes, args.trials, args.seed, by_cost)
            for by_cost in (False, True) for d in DELAYS_MS for p in LOSSES]
    if args.json:
        json.dump({"size": args.size, "rate": args.rate, "data_bytes": args.bytes, "trials": args.trials,
                   "seed": args.seed, "figures": rows}, sys.stdout, indent=1)
        print()
        return 0
    n = args.size // args.bytes
    print("Best rate of a lossy read vs a clean one at the same distance: %d datagrams of %d bytes"
          " (%.3g MiB) at %d/s; clean time over the median of %d lossy reads (mean passes)."
          % (n, args.bytes, args.size / 2**20, args.rate, args.trials))
    for plan_name in ("merged", "by cost"):
        print()
        print("%s:" % ("One request per pass, first hole to last" if plan_name == "merged"
                       else "Holes merged by cost (a gap shorter than a round trip is re-streamed)"))
        print()
        print("| one-way delay | clean | " + " | ".join("%g%% loss" % (100 * p) for p in LOSSES) + " |")
        print("|---:|---:|" + "---:|" * len(LOSSES))
        for d in DELAYS_MS:
            cells = [r for r in rows if r["plan"] == plan_name and r["delay_ms"] == d]
            print("| %g ms | %.3f s | " % (d, cells[0]["clean_s"]) +
                  " | ".join("%.3f (%.1f)" % (r["ratio"], r["passes_mean"]) for r in cells) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
