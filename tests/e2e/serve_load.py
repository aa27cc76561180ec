#!/usr/bin/env python3
"""zavimage serve under a lab's load: many pages open, a big file served.

Pages are event streams held open on raw sockets. With the most streams the
server serves open, every one of them has its answer, one more is refused
with 503, and /api/state and a cancel of a running acquisition are still
answered (the cancel recorded as one from the page, with this client's
address). A big sparse log of an acquisition is fetched whole while the
server's memory is watched.

  serve_load.py --zavimage PATH --zavsim PATH [--wine] [--streams N,...]
                [--file-mib N] [--json] [--keep]

--streams: the counts of open streams to measure at (default: the server's
limit); --json prints the figures for bench/serve_load.py; --bench measures
only (a server that does not answer is measured too). Runs inside
scripts/private_network.sh (with --wine: its --wine form).
"""
import gzip
import argparse
import json
import os
import socket
import sys
import time

from serve_lib import BASE, PORT, Fail, check, log, post, request, run_scenario, start_serve, start_sim, \
    state, wait_for

# The server's limit of event streams (LabServer::kMaxEventStreams).
MAX_STREAMS = 256
MEMORY_GOAL = 64 << 20


def open_stream():
    """An event stream as a page opens it; the socket and its status code."""
    s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    s.sendall(f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nAccept: text/event-stream\r\n\r\n".encode())
    return s


def status_of(s):
    head = b""
    while b"\r\n" not in head:
        try:
            chunk = s.recv(256)
        except socket.timeout:
            raise Fail("an event stream had no answer within 10 s")
        if not chunk:
            raise Fail("an event stream was closed before its answer")
        head += chunk
    return int(head.split(b" ", 2)[1])


def timed(fn):
    t0 = time.monotonic()
    v = fn()
    return time.monotonic() - t0, v


def memory_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise Fail(f"no {field} for process {pid}")


def acquisition(name):
    return next((a for a in state()["acquisitions"] if a["name"] == name), None)


def fake_record(lab, name):
    """The record of a finished acquisition, so that its log is served."""
    with open(os.path.join(lab, name + ".json"), "w") as f:
        json.dump({"record": "zavimage acquisition record", "result": "done",
                   "range": {"first_lba": 0, "sector_count": 8}, "image": {"format": "raw"}, "unit": {"index": 0}}, f)


def answer_time(method, path, body=None):
    """Seconds to the answer, or None when none came within 10 s."""
    t0 = time.monotonic()
    try:
        code, _, _ = post(path, body) if method == "POST" else request("GET", BASE + path)
    except (OSError, socket.timeout):
        return None
    return time.monotonic() - t0 if code == 200 else None


def measure_only(counts, key, rounds):
    """The bench's measurement, which also takes a server that answers
    nothing: a missing answer counts as none within 10 s."""
    out = []
    for run, n in enumerate(counts):
        name = f"bench{run}.img"
        code, body, _ = post("/api/start", {"unit": key, "name": name, "count": str(64 * 2048)})
        check(code == 200, f"start {name}: {code} {body}")
        wait_for(60, f"{name} under way", lambda: (acquisition(name) or {}).get("percent", 0) > 0)
        streams = [open_stream() for _ in range(n)]
        time.sleep(1)
        times = [answer_time("GET", "/api/state") for _ in range(rounds)]
        state_s = None if None in times else max(times)
        cancel_s = answer_time("POST", "/api/cancel", {"name": name})
        for s in streams:
            s.close()
        log(f"{n} pages open: /api/state {state_s}, cancel {cancel_s} (s; None: no answer within 10 s)")
        out.append({"pages": n, "state_s": state_s, "cancel_s": cancel_s})
        wait_for(90, f"{name} to end", lambda: not (acquisition(name) or {"running": True})["running"])
    return out


def measure(counts, key, lab, rounds, serve_pid):
    """For each count of open streams: the longest /api/state of ROUNDS and
    the time of one cancel of a running acquisition."""
    out = []
    for run, n in enumerate(counts):
        name = f"load{run}.img"
        streams = []
        try:
            for _ in range(n):
                streams.append(open_stream())
            # Every page has its answer, however many are open.
            codes = [status_of(s) for s in streams]
            check(codes == [200] * n, f"of {n} event streams {n - codes.count(200)} were not answered 200")
            if n == MAX_STREAMS:
                extra = open_stream()
                streams.append(extra)
                code = status_of(extra)
                check(code == 503, f"an event stream past the limit got {code}")
            code, body, _ = post("/api/start", {"unit": key, "name": name, "count": str(64 * 2048)})
            check(code == 200, f"start {name} with {n} pages open: {code} {body}")
            wait_for(60, f"{name} under way", lambda: (acquisition(name) or {}).get("percent", 0) > 0)
            state_s = max(timed(state)[0] for _ in range(rounds))
            cancel_s, (code, body, _) = timed(lambda: post("/api/cancel", {"name": name}))
            check(code == 200, f"cancel {name} with {n} pages open: {code} {body}")
            log(f"{n} pages open ({len(os.listdir(f'/proc/{serve_pid}/task'))} threads in the server): "
                f"/api/state {state_s * 1000:.1f} ms at the longest, cancel {cancel_s * 1000:.1f} ms")
            out.append({"pages": n, "state_s": state_s, "cancel_s": cancel_s})
        finally:
            for s in streams:
                s.close()
        a = wait_for(60, f"{name} to end", lambda: (lambda a: a if a and not a["running"] else None)(acquisition(name)))
        with open(os.path.join(lab, name + ".json")) as f:
            record = json.load(f)
        reason = json.dumps(record)
        check("lab page" in reason and "127.0.0.1" in reason,
              f"{name}: the record does not say who cancelled it ({a['state']}: {record.get('banner')})")
    return out


def serve_big_file(serve_pid, lab, mib):
    """The server's memory growth while one client fetches a MIB MiB log."""
    name = "big.img"
    fake_record(lab, name)
    with gzip.open(os.path.join(lab, name + ".log.gz"), "wb") as f:
        for _ in range(mib):
            f.write(b"0" * (1 << 20))
    post("/api/refresh", {})
    wait_for(10, "the big log listed", lambda: (acquisition(name) or {}).get("files", {}).get("log"))
    before = memory_kib(serve_pid, "VmRSS")
    s = socket.create_connection(("127.0.0.1", PORT), timeout=30)
    s.sendall(f"GET /files/{name}.log.gz HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nConnection: close\r\n\r\n".encode())
    got = 0
    while True:
        chunk = s.recv(1 << 20)
        if not chunk:
            break
        got += len(chunk)
    s.close()
    check(got > mib << 20, f"the big log came as {got} bytes, not {mib << 20} and headers")
    growth = (memory_kib(serve_pid, "VmHWM") - before) * 1024
    log(f"serving a {mib} MiB file: the server's memory ({os.readlink(f'/proc/{serve_pid}/exe')}) grew by "
        f"{growth / 2**20:.1f} MiB at the most")
    return growth


def served_by_acquisition(lab):
    """Files are served as an acquisition's, not by their suffix: the raw
    image of an acquisition named d.html is no report, a stray .txt no record."""
    fake_record(lab, "d.html")
    for name in ("d.html", "d.html.log.gz", "stray.txt"):
        with open(os.path.join(lab, name), "wb") as f:
            f.write(b"raw sectors" if name == "d.html" else gzip.compress(b"x\n") + gzip.compress(b"y\n")
                    if name.endswith(".gz") else b"x")
    post("/api/refresh", {})
    wait_for(10, "d.html listed", lambda: acquisition("d.html"))
    for name, want in (("d.html", 403), ("stray.txt", 403), ("d.html.json", 200), ("d.html.log.gz", 200)):
        code, text, headers = request("GET", BASE + "/files/" + name)
        check(code == want, f"/files/{name} got {code}, not {want}: {text[:80]}")
        if name.endswith(".log.gz"):
            # The audit log is gzip, a member a second: served as its text, every member.
            check(text == "x\ny\n" and headers.get("Content-Type", "").startswith("text/plain"),
                  f"/files/{name} is served as {text!r}, {headers}")
    log("files served as their acquisition's: d.html (an image) and stray.txt refused")


def overlapping_refused(keys):
    """An E01 "y" and, at once, a raw "y.E01" on the other unit: the second
    would write the first one's segment, and is refused."""
    code, body, _ = post("/api/start", {"unit": keys["UNIT-B"], "name": "y", "count": str(8 * 2048), "format": "ewf"})
    check(code == 200, f"start the E01 y: {code} {body}")
    code, body, _ = post("/api/start", {"unit": keys["UNIT-A"], "name": "y.E01", "count": "2048"})
    check(code == 409 and "y.E01" in body, f"a raw y.E01 beside the E01 y got {code} {body}")
    code, body, _ = post("/api/cancel", {"name": "y"})
    wait_for(60, "y to end", lambda: not (acquisition("y") or {"running": True})["running"])
    log("a raw y.E01 beside a running E01 y refused")


def scenario(args, work):
    runner = ()
    if args.wine:
        check(os.environ.get("WINEPREFIX") and os.path.isdir(os.environ["WINEPREFIX"]),
              "no Wine prefix: run inside scripts/private_network.sh --wine")
        os.environ["PATH"] = "/usr/lib/wine:" + os.environ["PATH"]
        os.environ["WINEDEBUG"] = "-all"
        runner = ("wine64",)
    lab = os.path.join(work, "lab")
    os.mkdir(lab)
    # Slow enough that each acquisition still runs when it is cancelled.
    start_sim(args.zavsim, work, [("127.0.0.5", "UNIT-A", 64, 1001, []), ("127.0.0.6", "UNIT-B", 8, 2002, [])], 2000)
    serve, _ = start_serve(args.zavimage, work, lab, runner=runner)
    keys = wait_for(30, "both units", lambda: (lambda u: {x["zav_text1"]: x["key"] for x in u} if len(u) == 2 else None)(
        state()["units"]))
    key = keys["UNIT-A"]
    if not args.bench:
        served_by_acquisition(lab)
        overlapping_refused(keys)
    growth = serve_big_file(serve.pid, lab, args.file_mib)
    # A sanitizer's shadow memory and quarantine are no measure of what the server holds.
    if not args.bench and os.environ.get("ZAV_E2E_SANITIZED") != "1":
        check(growth < MEMORY_GOAL, f"serving a {args.file_mib} MiB file grew the server by {growth >> 20} MiB")
    counts = [int(c) for c in args.streams.split(",")] if args.streams else [MAX_STREAMS]
    figures = {"file_mib": args.file_mib, "memory_growth_bytes": growth,
               "answers": measure_only(counts, key, args.rounds) if args.bench else measure(counts, key, lab,
                                                                                             args.rounds, serve.pid)}
    if args.json:
        print(json.dumps(figures))
    log("PASS")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zavimage", required=True)
    ap.add_argument("--zavsim", required=True)
    ap.add_argument("--wine", action="store_true")
    ap.add_argument("--streams")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--file-mib", type=int, default=512)
    ap.add_argument("--json", action="store_true")
    ap.add_argument("--bench", action="store_true", help="measure only: no check fails the run")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    return run_scenario(scenario, args, "zav-e2e-serve-load.", ["serve.log", "sim.log"])


if __name__ == "__main__":
    sys.exit(main())
