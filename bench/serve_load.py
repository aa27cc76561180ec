#!/usr/bin/env python3
"""zavimage serve under a lab's load, measured in one run.

The longest answer of /api/state (of 5) and the answer to a cancel of a
running acquisition with 0, 50 and 200 pages open (event streams held on
raw sockets), the 0-page figures being the bare baseline of the same run;
and the server's memory growth while one client fetches a 4 GiB sparse log.
Goals: every answer within 1 s with 200 pages open; memory growth < 64 MiB.

  /usr/bin/python3 bench/serve_load.py [--zavimage PATH] [--file-mib N] [--pages 0,50,200]

Runs tests/e2e/serve_load.py --bench inside the private network. Exits 1
when a goal is missed.
"""
import argparse
import json
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ANSWER_GOAL_S = 1.0
MEMORY_GOAL = 64 << 20


def main():
    ap = argparse.ArgumentParser()
    bin_dir = os.environ.get("ZAV_BENCH_BIN", os.path.join(ROOT, "build", "linux", "bin"))
    ap.add_argument("--zavimage", default=os.path.join(bin_dir, "zavimage"))
    ap.add_argument("--zavsim", default=os.path.join(bin_dir, "zavsim"))
    ap.add_argument("--file-mib", type=int, default=4096)
    ap.add_argument("--pages", default="0,50,200")
    args = ap.parse_args()
    for p in (args.zavimage, args.zavsim):
        if not os.access(p, os.X_OK):
            sys.exit(f"build the linux preset first ({p})")
    p = subprocess.run(["bash", os.path.join(ROOT, "scripts", "private_network.sh"), "--", "/usr/bin/python3",
                        os.path.join(ROOT, "tests", "e2e", "serve_load.py"), "--bench", "--json",
                        "--zavimage", args.zavimage, "--zavsim", args.zavsim, "--streams", args.pages,
                        "--file-mib", str(args.file_mib)], stdout=subprocess.PIPE, text=True)
    lines = [l for l in p.stdout.splitlines() if l.startswith("{")]
    if p.returncode != 0 or not lines:
        sys.exit("the measurement failed")
    r = json.loads(lines[-1])
    ok = True
    base = next((a for a in r["answers"] if a["pages"] == 0), None)

    def shown(s):
        return "no answer within 10 s" if s is None else f"{s * 1000:.1f} ms"

    for a in r["answers"]:
        ratio = ""
        if base and a is not base and None not in (a["state_s"], base["state_s"]):
            ratio = f" ({a['state_s'] / base['state_s']:.2f} x the state's answer with no page open)"
        print(f"{a['pages']:4d} pages open: /api/state {shown(a['state_s'])} at the longest, "
              f"cancel {shown(a['cancel_s'])}{ratio}")
        if a["pages"] <= 200 and any(s is None or s > ANSWER_GOAL_S for s in (a["state_s"], a["cancel_s"])):
            ok = False
    growth = r["memory_growth_bytes"]
    print(f"serving a {r['file_mib']} MiB file: the server's memory grew by {growth / 2**20:.1f} MiB "
          f"({growth / (r['file_mib'] << 20):.4f} of the file)")
    ok = ok and growth < MEMORY_GOAL
    print(json.dumps(r))
    print("goals: " + ("met" if ok else "MISSED"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
