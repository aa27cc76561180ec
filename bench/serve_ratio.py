#!/usr/bin/env python3
"""What the lab page costs the acquisitions, as a ratio measured in one run.

Two unpaced zavsim units, each imaged in full by `zavimage serve` (two child
reads at once, default digests; a new server and folder for every run): the sum of the two reads' rates (from their
records) while a headless Chromium has the page open and updating from the
server-sent events, over the same sum while the browser shows a blank page;
the median of 5 interleaved pairs, each in the other order than the one
before. Goal: >= 0.95.

  /usr/bin/python3 bench/serve_ratio.py [--mib N]      (default 1024 MiB per unit)

Runs itself inside the private network (the reads broadcast). Exits 1 when
the ratio misses its goal.
"""
import argparse
import json
import os
import shutil
import statistics
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

GOAL = 0.95


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--pairs", type=int, default=5)
    ap.add_argument("--inside", action="store_true")
    args = ap.parse_args()
    bin_dir = os.environ.get("ZAV_BENCH_BIN", os.path.join(ROOT, "build", "linux", "bin"))
    if not args.inside:
        for p in ("zavimage", "zavsim"):
            if not os.access(os.path.join(bin_dir, p), os.X_OK):
                sys.exit(f"build the linux preset first ({bin_dir})")
        os.execvp("bash", ["bash", os.path.join(ROOT, "scripts", "private_network.sh"), "--", "/usr/bin/python3",
                           os.path.abspath(__file__), "--inside", "--mib", str(args.mib), "--pairs", str(args.pairs)])

    import serve_lib as lib
    from serve_browser import browser

    tick = os.sysconf("SC_CLK_TCK")

    def cpu_seconds(root, tree):
        """CPU time of root (with tree: and of every process below it, those
        already reaped included)."""
        total = 0
        for pid in [root] + (descendants(root) if tree else []):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            total += sum(int(x) for x in fields[11:13 + (2 if tree else 0)])
        return total / tick

    def descendants(pid):
        out, todo = [], [pid]
        while todo:
            kids = lib.children_of(todo.pop())
            out += kids
            todo += kids
        return out

    def measure(work, d, with_page, run):
        # A server of its own for each run, on a folder of its own: the page
        # then holds these two acquisitions alone, however many runs went before.
        lab = os.path.join(work, f"lab{run}")
        os.mkdir(lab)
        serve, _ = lib.start_serve(os.path.join(bin_dir, "zavimage"), work, lab, f"serve{run}.log")
        lib.wait_for(15, "both units", lambda: len(lib.state()["units"]) == 2)
        d.get(lib.BASE + "/" if with_page else "about:blank")
        if with_page:
            lib.wait_for(10, "the page with both units", lambda: len(
                d.find_elements("css selector", "#units tbody tr")) == 2 and d.find_element(
                "id", "link").get_attribute("data-state") == "live")
        cpu0 = (cpu_seconds(serve.pid, False), cpu_seconds(d.service.process.pid, True))
        names = []
        for u in lib.state()["units"]:
            name = f"{u['zav_text1']}.img"
            code, body, _ = lib.post("/api/start", {"unit": u["key"], "name": name, "count": str(args.mib * 2048)})
            lib.check(code == 200, f"start {name}: {code} {body}")
            names.append(name)

        def ended():
            a = {x["name"]: x for x in lib.state()["acquisitions"]}
            return all(n in a and not a[n]["running"] for n in names)
        lib.wait_for(600, "both reads", ended, interval=0.5)
        if with_page:
            # The page kept up: it shows both as ended.
            lib.wait_for(10, "the page to show both ended", lambda: all(
                d.find_element("css selector", f'article.acq[data-name="{n}"]').get_attribute("data-running") == "no"
                for n in names))
        cpu = (cpu_seconds(serve.pid, False) - cpu0[0], cpu_seconds(d.service.process.pid, True) - cpu0[1])
        d.get("about:blank")
        lib.check(lib.stop(serve) == 0, "serve did not end cleanly")
        rate = 0.0
        for n in names:
            with open(os.path.join(lab, n + ".json")) as f:
                r = json.load(f)
            lib.check(r["result"] == "done" or r["result"].startswith("complete"), f"{n}: {r['result']}")
            rate += r["average_rate_bytes_per_s"]
        shutil.rmtree(lab)
        return rate, cpu

    def scenario(a, work):
        lib.start_sim(os.path.join(bin_dir, "zavsim"), work,
                      [("127.0.0.5", "UNIT-A", args.mib, 1001, []), ("127.0.0.6", "UNIT-B", args.mib, 2002, [])], 0)
        d = browser(work)
        ratios, without, with_page, cpu = [], [], [], []
        try:
            run = 0
            for i in range(args.pairs):
                # Each pair in the other order than the one before, so that
                # whatever the previous run leaves (its files' writeback) falls
                # on both sides alike.
                first_paged = i % 2 == 1
                first = measure(work, d, first_paged, run)
                second = measure(work, d, not first_paged, run + 1)
                run += 2
                (bare, bare_cpu), (paged, paged_cpu) = (second, first) if first_paged else (first, second)
                cpu.append({"without_page": bare_cpu, "with_page": paged_cpu})
                ratios.append(paged / bare)
                without.append(bare)
                with_page.append(paged)
                lib.log(f"pair {i}: without the page {bare / 1e6:.1f} MB/s, with it {paged / 1e6:.1f} MB/s "
                        f"(two units together); CPU s of the server / the browser: without {bare_cpu[0]:.2f} / "
                        f"{bare_cpu[1]:.2f}, with {paged_cpu[0]:.2f} / {paged_cpu[1]:.2f}")
        finally:
            d.quit()
        m = statistics.median(ratios)
        verdict = "ok" if m >= GOAL else f"BELOW the goal of {GOAL}"
        print(f"serve page ({args.mib} MiB x 2 units) median {m:.3f} of "
              f"{' '.join(f'{r:.3f}' for r in ratios)}: {verdict}")
        # For scripts/bench.sh (run_bench.py), which keeps every run.
        print(json.dumps({"mib": args.mib, "without_page": without, "with_page": with_page, "ratios": ratios,
                          "cpu_seconds": cpu, "median": m}))
        if m < GOAL:
            raise lib.Fail("below the goal")

    class A:
        keep = False
    return lib.run_scenario(scenario, A(), "zav-bench-serve.", ["serve.log", "sim.log"])


if __name__ == "__main__":
    sys.exit(main())
