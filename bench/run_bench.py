#!/usr/bin/env python3
"""Runs the benchmarks inside the private network (scripts/bench.sh starts it).

Every figure is a ratio against a bare loop measured in the same run, in
interleaved pairs (library, bare, library, bare, ...), the median of REPS
pairs. Prints one table and writes the results as JSON.

    run_bench.py --linux BUILD_DIR [--windows BUILD_DIR] --out FILE
                 [--reps N] [--quick] [--only NAME,...]

NAME is a benchmark (see STEPS) or a group of them (GROUPS).
"""
import argparse
import json
import os
import platform
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

UNIT = "127.0.0.1"  # bench_unit answers on every address; requests go here
ZAVSIM_UNIT = "127.0.0.5"
SECTOR = 512


def log(*a):
    print(*a, file=sys.stderr, flush=True)


class Ctx:
    def __init__(self, args):
        self.lin = os.path.join(args.linux, "bin")
        self.win = os.path.join(args.windows, "bin") if args.windows else None
        self.reps = args.reps
        self.quick = args.quick
        self.tmp = tempfile.mkdtemp(prefix="zav-bench.", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
        self.results = {}
        self.rows = []

    def exe(self, name, windows=False):
        if windows:
            return ["wine64", os.path.join(self.win, name + ".exe")]
        return [os.path.join(self.lin, name)]


class Server:
    """A unit (bench_unit or zavsim) running for a with-block, killed at its end.

    With counts=True (zavsim only) its closing lines are read once it has
    stopped: self.counts then holds what its units received and built."""

    def __init__(self, ctx, argv, ready_timeout=10, counts=False):
        self.ctx, self.argv, self.ready_timeout = ctx, argv, ready_timeout
        self.counts = {} if counts else None

    def __enter__(self):
        ready = os.path.join(self.ctx.tmp, "ready")
        if os.path.exists(ready):
            os.unlink(ready)
        self.errf = None
        if self.counts is not None:
            self.errf = open(os.path.join(self.ctx.tmp, "unit.err"), "w+b")
        self.p = subprocess.Popen(self.argv + ["--ready-file", ready], stdout=subprocess.DEVNULL,
                                  stderr=self.errf or subprocess.DEVNULL)
        deadline = time.time() + self.ready_timeout
        while not os.path.exists(ready):
            if self.p.poll() is not None or time.time() > deadline:
                raise RuntimeError("unit did not start: %s" % " ".join(self.argv))
            time.sleep(0.02)
        return self

    def __exit__(self, *exc):
        self.p.send_signal(signal.SIGTERM)
        try:
            self.p.wait(5)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        if self.errf:
            self.errf.seek(0)
            text = self.errf.read().decode(errors="replace")
            self.errf.close()
            for key, pattern in (("write_requests", r"write requests received: (\d+)"),
                                 ("read_requests", r"read requests received: (\d+)"),
                                 ("data_packets", r"data packets sent: (\d+)")):
                m = re.search(pattern, text)
                if m:
                    self.counts[key] = int(m.group(1))


def bench_unit(ctx, rate=0, loss=0.0):
    return Server(ctx, ctx.exe("bench_unit") + ["--rate", str(rate), "--loss", str(loss), "--limit-s", "900"])


def zavsim(ctx, size, rate=0, loss=0.0, extra=(), seed=7, counts=False):
    return Server(ctx, ctx.exe("zavsim") + ["--size", str(size), "--rate", str(rate), "--loss", str(loss),
                                             "--seed", str(seed)] + list(extra), counts=counts)


def run(argv, timeout, stdout=subprocess.DEVNULL, env=None, pre=None):
    t0 = time.monotonic()
    p = subprocess.run((pre or []) + argv, stdout=stdout, stderr=subprocess.PIPE, timeout=timeout, env=env)
    return p, time.monotonic() - t0


def last_json(text):
    for line in reversed(text.decode(errors="replace").splitlines()):
        line = line.strip()
        if line.startswith("{"):
            return json.loads(line)
    raise RuntimeError("no result line in: %r" % text[-400:])


def host_read(ctx, count, windows=False, drain_ms=10, slow_us=0, limit_s=120, pre=None):
    """The library's read through its exports; returns the host's figures and the repeats it logged."""
    logf = os.path.join(ctx.tmp, "lib.log")
    with open(logf, "wb") as out:
        p, _ = run(ctx.exe("host_read", windows) + [str(count), str(drain_ms), str(slow_us), str(limit_s)],
                   limit_s + 60, stdout=out, pre=pre)
    r = last_json(p.stderr)
    with open(logf, "rb") as f:
        text = f.read()
    # "R=" is the line of a break in the unit's stream; a repeat request follows it.
    r["breaks"] = text.count(b"R=")
    r["rate"] = r["units"] / r["seconds"] if r["seconds"] > 0 else 0
    r["cpu_per_datagram_us"] = 1e6 * r["cpu_seconds"] / max(1, r["units"] / 2)
    return r


def bare_recv(ctx, count, windows=False, unit=UNIT, idle_ms=1000, pre=None, copy=False):
    mode = "recv-copy" if copy else "recv"
    p, _ = run(ctx.exe("bare_peer", windows) + [mode, unit, str(count), str(idle_ms)], 300,
               stdout=subprocess.PIPE, pre=pre)
    r = json.loads(p.stdout.decode().strip().splitlines()[-1])
    r["rate"] = r["units"] / r["seconds"] if r["seconds"] > 0 else 0
    r["cpu_per_datagram_us"] = 1e6 * r["cpu_seconds"] / max(1, r["datagrams"])
    return r


def pairs(ctx, lib, bare, reps=None, also=None):
    """Interleaved pairs: lib(), bare(), lib(), bare() ... REPS times; with
    `also`, a third loop runs after each pair and its runs come third."""
    L, B, A = [], [], []
    for _ in range(reps or ctx.reps):
        L.append(lib())
        B.append(bare())
        if also:
            A.append(also())
    return (L, B, A) if also else (L, B)


def med(runs, key):
    return statistics.median(r[key] for r in runs)


def add_row(ctx, figure, lib, bare, ratio, goal, unit="", goal_max=None):
    """A row of the table; goal is a least ratio, goal_max a most for the library's own figure."""
    ok = None if goal is None else ratio >= goal
    if goal_max is not None:
        ok = lib <= goal_max
        goal = ("max", goal_max)
    ctx.rows.append((figure, lib, bare, ratio, goal, ok, unit))


# --- the benchmarks -----------------------------------------------------------


def receive_native(ctx):
    count = 200_000 if ctx.quick else 1_000_000  # sectors; 2 a datagram
    with bench_unit(ctx):
        L, B, C = pairs(ctx, lambda: host_read(ctx, count), lambda: bare_recv(ctx, count),
                        also=lambda: bare_recv(ctx, count, copy=True))
    lr, br = med(L, "rate"), med(B, "rate")
    lc, bc, cc = med(L, "cpu_per_datagram_us"), med(B, "cpu_per_datagram_us"), med(C, "cpu_per_datagram_us")
    ctx.results["receive_native"] = {"sectors": count, "library": L, "bare": B, "bare_copy": C}
    add_row(ctx, "receive .so: rate (MB/s)", lr * SECTOR / 1e6, br * SECTOR / 1e6, lr / br, 0.95)
    add_row(ctx, "receive .so: CPU us/datagram", lc, bc, bc / lc, 0.95)
    # For reading the one above: the bare loop with the copy into blocks
    # that the library must make; no goal of its own.
    add_row(ctx, "receive .so: CPU us/datagram, bare loop copying", lc, cc, cc / lc, None)


def wine_pace_search(ctx):
    """Highest pace (datagrams/s) at which a 100 MB read completes with no repeat (library) or no loss (bare)."""
    count = 40_000 if ctx.quick else 195_312
    ladder = [10000, 12500, 15000, 17500, 20000, 22000, 25000, 30000, 40000, 60000]
    out = {}
    for who in ("library", "bare"):
        best, tried = 0, []
        for rate in ladder:
            # A pace is clean when one of two runs is: the machine is shared,
            # and one hiccup of another program loses datagrams at any pace.
            ok = False
            for _ in range(2):
                with bench_unit(ctx, rate=rate):
                    if who == "library":
                        r = host_read(ctx, count, windows=True, limit_s=60)
                        ok = r["status"] == 0 and r["units"] == count and r["breaks"] == 0
                    else:
                        r = bare_recv(ctx, count, windows=True)
                        ok = r["units"] == count
                tried.append({"rate": rate, "ok": ok, "run": r})
                if ok:
                    break
            log("  wine pace %s %d/s: %s" % (who, rate, "clean" if ok else "not clean"))
            if not ok:
                break
            best = rate
        out[who] = {"best": best, "tried": tried}
    ctx.results["wine_pace"] = out
    lib, bare = out["library"]["best"], out["bare"]["best"]
    add_row(ctx, "Wine: highest clean pace (datagrams/s)", lib, bare, lib / bare if bare else 0, 0.95)
    return bare


def receive_wine(ctx, pace):
    count = 40_000 if ctx.quick else 100_000
    with bench_unit(ctx, rate=pace):
        L, B = pairs(ctx, lambda: host_read(ctx, count, windows=True, limit_s=60),
                     lambda: bare_recv(ctx, count, windows=True))
    lr, br = med(L, "rate"), med(B, "rate")
    lc, bc = med(L, "cpu_per_datagram_us"), med(B, "cpu_per_datagram_us")
    ctx.results["receive_wine"] = {"sectors": count, "pace": pace, "library": L, "bare": B}
    add_row(ctx, "receive DLL/Wine @%d/s: rate (MB/s)" % pace, lr * SECTOR / 1e6, br * SECTOR / 1e6, lr / br, 0.95)
    add_row(ctx, "receive DLL/Wine @%d/s: CPU us/datagram" % pace, lc, bc, bc / lc, 0.95)


def overload_wine(ctx):
    """Goodput at paces above what Wine keeps: the library against the bare loop (which loses, never repeats)."""
    count = 40_000 if ctx.quick else 195_312
    out = {}
    for rate in ([25000] if ctx.quick else [17500, 22000, 25000, 0]):
        with bench_unit(ctx, rate=rate):
            L, B = pairs(ctx, lambda: host_read(ctx, count, windows=True, limit_s=90),
                         lambda: bare_recv(ctx, count, windows=True), reps=3 if ctx.quick else ctx.reps)
        # The bare loop's goodput: the distinct sectors it kept per second.
        lr, br = med(L, "rate"), med(B, "rate")
        out[str(rate)] = {"library": L, "bare": B}
        add_row(ctx, "overload Wine @%s: goodput (MB/s)" % (rate or "unpaced"), lr * SECTOR / 1e6, br * SECTOR / 1e6,
                lr / br, 0.9)
    ctx.results["overload_wine"] = out


def overload_native(ctx):
    """A receiver slowed below the sender: library and bare loop each share one core with busy loops."""
    count = 200_000 if ctx.quick else 1_000_000
    cpu = str(max(0, (os.cpu_count() or 2) - 1))
    pre = ["taskset", "-c", cpu]
    # Three busy loops on the receiver's core leave it about a quarter of it.
    hogs = [subprocess.Popen(pre + [sys.executable, "-c", "import time\nt=time.time()+600\nwhile time.time()<t: pass"])
            for _ in range(3)]
    try:
        with bench_unit(ctx):
            L, B, C = pairs(ctx, lambda: host_read(ctx, count, pre=pre, limit_s=120),
                            lambda: bare_recv(ctx, count, pre=pre),
                            also=lambda: bare_recv(ctx, count, pre=pre, copy=True))
    finally:
        for hog in hogs:
            hog.kill()
            hog.wait()
    lr, br, cr = med(L, "rate"), med(B, "rate"), med(C, "rate")
    ctx.results["overload_native"] = {"sectors": count, "library": L, "bare": B, "bare_copy": C}
    # The goal is against the loop that makes the library's one copy: the
    # copy is the library's job. The plain loop's row is for reading it.
    add_row(ctx, "overload .so, slowed receiver: goodput (MB/s)", lr * SECTOR / 1e6, br * SECTOR / 1e6, lr / br, None)
    add_row(ctx, "overload .so, slowed receiver: goodput, bare loop copying", lr * SECTOR / 1e6, cr * SECTOR / 1e6,
            lr / cr, 0.9)


def per_datagram(ctx):
    exe = ctx.exe("receive_path_benchmark")
    jf = os.path.join(ctx.tmp, "gbench.json")
    run(exe + ["--benchmark_out=" + jf, "--benchmark_out_format=json",
               "--benchmark_repetitions=%d" % max(5, ctx.reps),
               "--benchmark_min_time=%s" % ("0.05" if ctx.quick else "0.3")], 600)
    with open(jf) as f:
        data = json.load(f)
    ns = {}
    for b in data["benchmarks"]:
        if b.get("aggregate_name") == "median":
            ns[b["run_name"]] = b["cpu_time"]
    n = 20_000 if ctx.quick else 200_000
    ir = {}
    if shutil.which("valgrind"):
        for case in ("BaselineCopy", "HandleDataPacket", "AppendPacket", "EncodeRequest"):
            outf = os.path.join(ctx.tmp, "callgrind.out")
            run(["valgrind", "--tool=callgrind", "--collect-atstart=no",
                 "--toggle-collect=*Count_%s*" % case, "--callgrind-out-file=" + outf] + exe +
                ["--count", case, str(n)], 600)
            with open(outf) as f:
                total = next(int(l.split()[1]) for l in f if l.startswith(("summary:", "totals:")))
            ir[case] = total / n
    ctx.results["per_datagram"] = {"ns": ns, "instructions": ir, "count": n}
    base = ns.get("BaselineCopy", 0)
    for case in ("HandleDataPacket", "AppendPacket", "DecodeDataPacket", "EncodeRequest", "EncodeWriteChunk"):
        if case in ns:
            add_row(ctx, "per datagram: %s (ns)" % case, ns[case], base, base / ns[case], None)
    for case in ("HandleDataPacket", "AppendPacket", "EncodeRequest"):
        if case in ir:
            add_row(ctx, "per datagram: %s (instructions)" % case, ir[case], ir["BaselineCopy"],
                    ir["BaselineCopy"] / ir[case], None)


def allocations(ctx):
    count = (256 if ctx.quick else 1024) * 2048  # 1 GiB
    # Drained every 10 ms, as zavimage does.
    with bench_unit(ctx, rate=200000):
        p, _ = run(ctx.exe("host_read_counted") + [str(count), "10"], 300)
    r = last_json(p.stderr)
    blocks = count * SECTOR // 65536
    ctx.results["allocations"] = {"sectors": count, "run": r, "blocks": blocks}
    add_row(ctx, "heap allocations in a %d MiB read (vs one per block)" % (count // 2048), r["allocations"], blocks,
            r["allocations"] / blocks, None, "count")
    add_row(ctx, "peak heap during the read, blocks included (KiB)", r["peak_extra_bytes"] / 1024, None, None, None)


def zavimage_read(ctx, count, windows=False):
    img = os.path.join(ctx.tmp, "img")
    for f in (img, img + ".map", img + ".status"):
        if os.path.exists(f):
            os.unlink(f)
    with open(os.path.join(ctx.tmp, "lib.log"), "wb") as out:
        p, secs = run(ctx.exe("zavimage", windows) + ["read", "--unit", "0", "--count", str(count), "-o", img,
                                                       "--force", "--timeout", "30"], 400, stdout=out)
    ok = p.returncode == 0
    for f in (img, img + ".map", img + ".status"):
        if os.path.exists(f):
            os.unlink(f)
    return {"ok": ok, "seconds": secs, "units": count if ok else 0, "rate": count / secs if ok else 0}


def end_to_end(ctx):
    count = (128 if ctx.quick else 1024) * 2048
    size = count * SECTOR
    out = {}
    for loss in (0.0, 0.01):
        with zavsim(ctx, size, loss=loss):
            L, B = pairs(ctx, lambda: zavimage_read(ctx, count),
                         lambda: bare_recv(ctx, count, unit=ZAVSIM_UNIT))
        out[str(loss)] = {"library": L, "bare": B}
    # The sender alone: the same bare receiver fed by zavsim and by the bare sendmmsg unit.
    with bench_unit(ctx):
        S = [bare_recv(ctx, count) for _ in range(ctx.reps)]
    out["bare_sender"] = S
    ctx.results["end_to_end"] = out
    l0, b0 = med(out["0.0"]["library"], "rate"), med(out["0.0"]["bare"], "rate")
    l1 = med(out["0.01"]["library"], "rate")
    sender = med(S, "rate")
    mb = SECTOR / 1e6
    add_row(ctx, "zavimage read %d MiB vs bare receiver, 0%% loss (MB/s)" % (count // 2048), l0 * mb, b0 * mb,
            l0 / b0, 0.9)
    add_row(ctx, "zavimage read at 1% loss vs 0% (MB/s)", l1 * mb, l0 * mb, l1 / l0, 0.5)
    add_row(ctx, "zavsim send rate vs bare sendmmsg sender (MB/s)", b0 * mb, sender * mb, b0 / sender, 0.9)

    # For comparison: the same bytes between two peers over loopback TCP.
    cmp = {}
    dst = os.path.join(ctx.tmp, "copy")
    if shutil.which("nbdkit") and shutil.which("nbdcopy"):
        _, secs = run(["nbdkit", "-U", "-", "pattern", str(size), "--run", "nbdcopy $uri " + dst], 300)
        cmp["nbdcopy"] = size / secs / 1e6
        os.unlink(dst) if os.path.exists(dst) else None
    if shutil.which("nc"):
        port = "47611"
        rx = subprocess.Popen(["sh", "-c", "nc -l 127.0.0.1 %s > %s" % (port, dst)])
        time.sleep(0.3)
        _, secs = run(["sh", "-c", "dd if=/dev/zero bs=1M count=%d status=none | nc -N 127.0.0.1 %s" %
                       (size >> 20, port)], 300)
        rx.wait(60)
        cmp["dd_nc"] = size / secs / 1e6
        os.unlink(dst) if os.path.exists(dst) else None
    ctx.results["end_to_end"]["tcp_peers_mb_s"] = cmp
    for k, v in cmp.items():
        add_row(ctx, "for comparison: %s over loopback TCP (MB/s)" % k, v, None, None, None)


def zavimage_write(ctx, img, nbytes, windows=False):
    """zavimage write of the file img to the first unit; the operation's own elapsed time."""
    fd_r, fd_w = os.pipe()
    argv = ctx.exe("zavimage", windows) + ["write", "--unit", "0", "-i", img, "--timeout", "120"]
    # zavimage.exe sees the Unix descriptors 0-2 only: its progress goes to stderr.
    argv += ["--progress-fd", "2" if windows else str(fd_w)]
    # The library's lines go to a file, as a host keeps them (under Wine
    # a write to /dev/null costs some 0.25 ms, more than a chunk).
    with open(os.path.join(ctx.tmp, "lib.log"), "wb") as out:
        p = subprocess.Popen(argv, stdout=out, stderr=fd_w if windows else subprocess.DEVNULL,
                             pass_fds=(fd_w,))
    t0 = time.monotonic()
    os.close(fd_w)
    with os.fdopen(fd_r, "rb") as r:
        text = r.read()
    p.wait(200)
    secs = time.monotonic() - t0
    m = re.findall(rb"elapsed_ms=(\d+)", text)
    if m:
        secs = int(m[-1]) / 1000
    return {"ok": p.returncode == 0, "seconds": secs, "rate": nbytes / secs}


def bare_write(ctx, nbytes, mode="pingpong", unit=UNIT, windows=False):
    p, _ = run(ctx.exe("bare_peer", windows) + [mode, unit, str(nbytes)], 300, stdout=subprocess.PIPE)
    r = json.loads(p.stdout.decode().strip().splitlines()[-1])
    r["rate"] = r["bytes"] / r["seconds"]
    return r


def writes(ctx, windows=False):
    nbytes = (16 if ctx.quick else 64) << 20
    img = os.path.join(ctx.tmp, "wimg")
    with open(img, "wb") as f:
        f.write(os.urandom(nbytes))
    with bench_unit(ctx):
        L, B = pairs(ctx, lambda: zavimage_write(ctx, img, nbytes, windows),
                     lambda: bare_write(ctx, nbytes, windows=windows))
    name = "DLL/Wine" if windows else ".so"
    ctx.results["writes_" + ("wine" if windows else "native")] = {"bytes": nbytes, "library": L, "bare": B}
    lr, br = med(L, "rate"), med(B, "rate")
    add_row(ctx, "write %d MiB %s vs bare ping-pong (MB/s)" % (nbytes >> 20, name), lr / 1e6, br / 1e6, lr / br, 0.9)


# --- distance and loss: every figure through zavsim --delay --------------------


def counted(server, r):
    """Adds what the unit received and built during one run to its result."""
    r.update(server.counts)
    return r


def distance(ctx):
    """8 MiB from a unit 20 ms away (each way) paced at 20,000 datagrams/s: 1% loss each way vs none."""
    count = (2 if ctx.quick else 16) * 1024  # sectors: 1 or 8 MiB
    size = count * SECTOR
    net = ["--rate", "20000", "--delay", "20"]
    seeds = iter(range(1, 1000))

    def read(lossy):
        extra = net + (["--drop-received", "0.01"] if lossy else [])
        # A seed of its own for every lossy run: the figure is over several loss patterns.
        with zavsim(ctx, size, loss=0.01 if lossy else 0.0, extra=extra, seed=next(seeds), counts=True) as u:
            r = host_read(ctx, count, limit_s=120)
        return counted(u, r)

    L, B = pairs(ctx, lambda: read(True), lambda: read(False))
    ctx.results["distance"] = {"sectors": count, "zavsim": net, "loss_each_way": 0.01, "lossy": L, "clean": B}
    lr, br = med(L, "rate"), med(B, "rate")
    add_row(ctx, "read %d MiB, 20 ms each way @20,000/s: 1%% loss each way vs none (MB/s)" % (count // 2048),
            lr * SECTOR / 1e6, br * SECTOR / 1e6, lr / br, 0.45)
    add_row(ctx, "  same, lossy: data packets the unit sent per packet of the range", med(L, "data_packets") / (count / 2),
            med(B, "data_packets") / (count / 2), None, None)
    add_row(ctx, "  same, lossy: read requests the unit received", med(L, "read_requests"), med(B, "read_requests"),
            None, None, "count")


def distance_writes(ctx):
    """Writes to a unit 60+-20 ms away (each way): datagrams the unit received per chunk, and the time."""
    nbytes = (8 if ctx.quick else 64) << 10
    chunks = nbytes // 1024
    img = os.path.join(ctx.tmp, "dwimg")
    with open(img, "wb") as f:
        f.write(os.urandom(nbytes))
    net = ["--delay", "60:20"]
    seeds = iter(range(1, 1000))

    def lib():
        with zavsim(ctx, nbytes, extra=net, seed=next(seeds), counts=True) as u:
            r = zavimage_write(ctx, img, nbytes)
        return counted(u, r)

    def bare():
        # Stop-and-wait with a blocking receive: each chunk once, a round trip each.
        with zavsim(ctx, nbytes, extra=net, seed=next(seeds), counts=True) as u:
            r = bare_write(ctx, nbytes, mode="pingpong-blocking", unit=ZAVSIM_UNIT)
        return counted(u, r)

    L, B = pairs(ctx, lib, bare)
    for r in L + B:
        r["datagrams_per_chunk"] = r.get("write_requests", 0) / chunks
    ctx.results["distance_writes"] = {"bytes": nbytes, "chunks": chunks, "zavsim": net, "library": L, "bare": B}
    add_row(ctx, "write %d KiB, 60±20 ms each way: datagrams the unit received per chunk" % (nbytes >> 10),
            med(L, "datagrams_per_chunk"), med(B, "datagrams_per_chunk"), None, None, goal_max=1.2)
    lr, br = med(L, "rate"), med(B, "rate")
    add_row(ctx, "write %d KiB, 60±20 ms each way vs bare ping-pong (kB/s)" % (nbytes >> 10), lr / 1e3, br / 1e3,
            lr / br, None)


def wine_lossy(ctx):
    """Under Wine, a lone 8 MiB read from a unit at 10,000 datagrams/s with every fault vs a clean one."""
    count = (2 if ctx.quick else 16) * 1024
    size = count * SECTOR
    faults = ["--reorder", "0.02", "--duplicate", "0.02", "--truncate", "0.01", "--corrupt", "0.01"]
    seeds = iter(range(1, 1000))

    def read(lossy):
        with zavsim(ctx, size, rate=10000, loss=0.02 if lossy else 0.0, extra=faults if lossy else [],
                    seed=next(seeds), counts=True) as u:
            r = host_read(ctx, count, windows=True, limit_s=120)
        return counted(u, r)

    L, B = pairs(ctx, lambda: read(True), lambda: read(False))
    ctx.results["wine_lossy"] = {"sectors": count, "faults": ["--loss", "0.02"] + faults, "lossy": L, "clean": B}
    lr, br = med(L, "rate"), med(B, "rate")
    add_row(ctx, "Wine: read %d MiB @10,000/s, 2%% loss/reorder/duplicate, 1%% truncate/corrupt vs clean (MB/s)"
            % (count // 2048), lr * SECTOR / 1e6, br * SECTOR / 1e6, lr / br, 0.5)
    add_row(ctx, "  same, faults: data packets the unit sent per packet of the range",
            med(L, "data_packets") / (count / 2), med(B, "data_packets") / (count / 2), None, None)
    add_row(ctx, "  same, faults: read requests the unit received", med(L, "read_requests"), med(B, "read_requests"),
            None, None, "count")


def serve_page(ctx):
    """zavimage serve: two acquisitions with the page open and updating against
    the same without it (bench/serve_ratio.py, in this namespace)."""
    mib = 256 if ctx.quick else 1024
    env = dict(os.environ, ZAV_BENCH_BIN=ctx.lin)
    p, _ = run(["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)), "serve_ratio.py"),
                "--inside", "--mib", str(mib), "--pairs", str(ctx.reps)], 1800, stdout=subprocess.PIPE, env=env)
    r = last_json(p.stdout)
    ctx.results["serve_page"] = r
    add_row(ctx, "zavimage serve: 2 units with the page open (MB/s)", statistics.median(r["with_page"]) / 1e6,
            statistics.median(r["without_page"]) / 1e6, r["median"], 0.95)


def serve_load(ctx):
    """zavimage serve under a lab's load: the longest answers with 0, 50 and 200
    pages open and the memory growth serving a big log (tests/e2e/serve_load.py
    --bench, in this namespace; bench/serve_load.py runs the same alone)."""
    mib = 1024 if ctx.quick else 4096
    script = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests", "e2e", "serve_load.py")
    p, _ = run(["/usr/bin/python3", script, "--bench", "--json", "--zavimage", os.path.join(ctx.lin, "zavimage"),
                "--zavsim", os.path.join(ctx.lin, "zavsim"), "--streams", "0,50,200", "--file-mib", str(mib)], 900,
               stdout=subprocess.PIPE)
    r = last_json(p.stdout)
    ctx.results["serve_load"] = r
    by = {a["pages"]: a for a in r["answers"]}
    for key, what in (("state_s", "/api/state, longest of 5"), ("cancel_s", "a cancel")):
        for n in (50, 200):
            lib, bare = by[n][key], by[0][key]
            ms = float("inf") if lib is None else lib * 1000  # inf: no answer within 10 s
            add_row(ctx, "zavimage serve: %s with %d pages open vs none (ms)" % (what, n), ms,
                    None if bare is None else bare * 1000, None if None in (lib, bare) else bare / lib, None,
                    "ms", goal_max=1000.0)
    add_row(ctx, "zavimage serve: memory growth serving a %d MiB log (MiB)" % mib, r["memory_growth_bytes"] / 2**20,
            None, None, None, "MiB", goal_max=64.0)


def table(ctx):
    lines = ["| figure | library | bare | ratio | goal | met |", "|---|---:|---:|---:|---:|---|"]

    def f(v):
        if v is None:
            return ""
        if isinstance(v, float):
            return "%.3g" % v if abs(v) < 100 else "%.0f" % v
        return str(v)

    for figure, lib, bare, ratio, goal, ok, _ in ctx.rows:
        met = "" if ok is None else ("yes" if ok else "NO")
        if goal is None:
            g = ""
        elif isinstance(goal, tuple):  # a most for the library's figure
            g = "≤ %.2f" % goal[1]
        else:
            g = "≥ %.2f" % goal
        lines.append("| %s | %s | %s | %s | %s | %s |" % (figure, f(lib), f(bare), f(ratio), g, met))
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--linux")
    ap.add_argument("--windows")
    ap.add_argument("--out")
    ap.add_argument("--reps", type=int, default=5)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--only", default="")
    ap.add_argument("--needs-wine", action="store_true",
                    help="print whether --only names a benchmark that runs under Wine, and exit")
    args = ap.parse_args()
    only = set()
    for name in filter(None, args.only.split(",")):
        only |= set(GROUPS.get(name, [name]))
    unknown = only - set(STEPS) - set(WINE_STEPS)
    if unknown:
        sys.exit("run_bench.py: unknown benchmark(s) %s (known: %s; groups: %s)" % (
            ", ".join(sorted(unknown)), " ".join(STEPS + WINE_STEPS), " ".join(GROUPS)))
    if args.needs_wine:
        print("yes" if not only or only & set(WINE_STEPS) else "no")
        return 0
    if not args.linux or not args.out:
        ap.error("--linux and --out are required")
    # The hosts broadcast when they open the link: only inside the namespace.
    if os.environ.get("ZAV_PRIVATE_NET") != "1":
        sys.exit("run_bench.py: run it through scripts/bench.sh (inside scripts/private_network.sh)")
    ctx = Ctx(args)

    def want(name):
        return not only or name in only

    steps = [("per_datagram", lambda: per_datagram(ctx)),
             ("receive_native", lambda: receive_native(ctx)),
             ("allocations", lambda: allocations(ctx)),
             ("end_to_end", lambda: end_to_end(ctx)),
             ("overload_native", lambda: overload_native(ctx)),
             ("writes", lambda: writes(ctx)),
             ("serve_page", lambda: serve_page(ctx)),
             ("serve_load", lambda: serve_load(ctx)),
             ("distance", lambda: distance(ctx)),
             ("distance_writes", lambda: distance_writes(ctx))]
    if ctx.win:
        steps += [("writes_wine", lambda: writes(ctx, windows=True)),
                  ("wine_lossy", lambda: wine_lossy(ctx))]
    elif only & set(WINE_STEPS):
        sys.exit("run_bench.py: the Wine benchmarks need --windows")
    failed = []
    try:
        for name, step in steps:
            if want(name):
                log("== %s" % name)
                try:
                    step()
                except Exception as e:  # a failed benchmark is reported, the others still run
                    failed.append("%s: %s" % (name, e))
                    log("   failed: %s" % e)
        if ctx.win and (want("wine_pace") or want("receive_wine") or want("overload_wine")):
            pace = 0
            if want("wine_pace") or want("receive_wine"):
                log("== wine_pace")
                try:
                    pace = wine_pace_search(ctx)
                except Exception as e:
                    failed.append("wine_pace: %s" % e)
            if want("receive_wine"):
                log("== receive_wine")
                try:
                    receive_wine(ctx, int(pace * 0.9) if pace else 15000)
                except Exception as e:
                    failed.append("receive_wine: %s" % e)
            if want("overload_wine"):
                log("== overload_wine")
                try:
                    overload_wine(ctx)
                except Exception as e:
                    failed.append("overload_wine: %s" % e)
    finally:
        shutil.rmtree(ctx.tmp, ignore_errors=True)

    text = table(ctx)
    print(text)
    for f in failed:
        print("failed: " + f)
    doc = {"date": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "host": platform.node(),
           "machine": {"cores": os.cpu_count(), "kernel": platform.release(), "cpu": cpu_model()},
           "reps": ctx.reps, "quick": ctx.quick, "table": [
               {"figure": r[0], "library": r[1], "bare": r[2], "ratio": r[3], "goal": r[4], "met": r[5]}
               for r in ctx.rows], "failed": failed, "runs": ctx.results}
    with open(args.out, "w") as f:
        json.dump(doc, f, indent=1)
    return 1 if failed else 0


# The benchmarks by name, in the order they run, and groups of them for --only.
STEPS = ["per_datagram", "receive_native", "allocations", "end_to_end", "overload_native", "writes", "serve_page",
         "serve_load", "distance", "distance_writes"]
WINE_STEPS = ["writes_wine", "wine_lossy", "wine_pace", "receive_wine", "overload_wine"]
GROUPS = {
    # The rows of lossy and distant links: loopback at 1% loss (end_to_end), a
    # read and writes at a distance, the Wine read with every fault, and the
    # overloaded receiver.
    "recovery": ["end_to_end", "distance", "distance_writes", "wine_lossy", "overload_native"],
    "wine": WINE_STEPS,
}


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor()


if __name__ == "__main__":
    sys.exit(main())
