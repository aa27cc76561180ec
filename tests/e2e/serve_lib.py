"""Shared helper of the zavimage serve scenarios (serve_browser.py,
serve_restart.py): bounded waits, the processes a scenario starts (all ended
at its exit), HTTP requests, and the check that it runs in a private network.
"""
import hashlib
import json
import os
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request

PORT = 8470
BASE = f"http://127.0.0.1:{PORT}"

procs = []


def log(msg):
    print(f"[{os.path.basename(sys.argv[0])} {time.strftime('%H:%M:%S')}] {msg}", file=sys.stderr, flush=True)


class Fail(Exception):
    pass


def check(cond, msg):
    if not cond:
        raise Fail(msg)


def wait_for(seconds, what, fn, interval=0.1):
    deadline = time.monotonic() + seconds
    while True:
        v = fn()
        if v:
            return v
        if time.monotonic() > deadline:
            raise Fail(f"timed out after {seconds}s waiting for {what}")
        time.sleep(interval)


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def require_private_network():
    links = subprocess.run(["ip", "-o", "link", "show"], capture_output=True, text=True, check=True).stdout
    names = sorted({l.split(": ")[1].split("@")[0] for l in links.splitlines() if ": " in l})
    if names != ["lo"]:
        sys.exit(f"refusing to run: interfaces other than loopback ({names}); "
                 "run inside scripts/private_network.sh")


def start(cmd, log_path, **kw):
    log(" ".join(cmd))
    f = open(log_path, "wb")
    p = subprocess.Popen(cmd, stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, **kw)
    procs.append(p)
    return p


def stop(p, sig=signal.SIGINT, seconds=30):
    if p.poll() is None:
        p.send_signal(sig)
        try:
            p.wait(seconds)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    return p.returncode


def request(method, url, body=None, headers=None):
    data = json.dumps(body).encode() if body is not None else None
    r = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(r, timeout=10) as resp:
            return resp.status, resp.read().decode(), dict(resp.headers)
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode(), dict(e.headers)




def state(base=BASE):
    code, text, _ = request("GET", base + "/api/state")
    check(code == 200, f"/api/state answered {code}")
    return json.loads(text)


def post(path, body, base=BASE):
    """A POST as the page makes it: JSON, with the page's own Origin."""
    return request("POST", base + path, body, {"Content-Type": "application/json", "Origin": base})


def start_sim(zavsim, work, units, rate):
    """zavsim with UNITS (address, text1, MiB, seed, extra flags); returns the
    SHA-256 of each unit's disk by its text."""
    cmd = [zavsim]
    disk_sha = {}
    for addr, text, mib, seed, extra in units:
        flags = ["--unit", addr, "--size", f"{mib}M", "--pattern-seed", str(seed)]
        disk = os.path.join(work, text + ".disk")
        subprocess.run([zavsim, *flags, "--write-image", disk], check=True, capture_output=True)
        disk_sha[text] = sha256(disk)
        cmd += [*flags, "--text1", text, *extra]
    ready = os.path.join(work, "ready")
    cmd += ["--rate", str(rate), "--ready-file", ready]
    start(cmd, os.path.join(work, "sim.log"))
    wait_for(10, "zavsim's ready file", lambda: os.path.exists(ready))
    return disk_sha


def start_serve(zavimage, work, lab, name="serve.log", extra=(), runner=()):
    """zavimage serve on LAB (through RUNNER, e.g. wine64); its log and process."""
    log_path = os.path.join(work, name)
    p = start([*runner, zavimage, "serve", "--dir", lab, *extra], log_path)
    wait_for(60 if runner else 10, "serve to listen", lambda: "serving" in open(log_path, errors="replace").read())
    return p, log_path


def children_of(pid):
    """The process ids whose parent is pid (from /proc)."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            out.append(int(entry))
    return out


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def run_scenario(scenario, args, prefix, logs):
    """Runs scenario(args, work) in a fresh work folder; on a failure prints
    the end of each of LOGS (relative to it) and keeps the folder."""
    require_private_network()
    import tempfile
    work = tempfile.mkdtemp(prefix=prefix)
    rc = 0
    try:
        scenario(args, work)
    except Fail as e:
        rc = 1
        log(f"FAIL: {e}")
        for name in logs:
            p = os.path.join(work, name)
            if os.path.exists(p):
                print(f"----- end of {name}", file=sys.stderr)
                print(open(p, errors="replace").read()[-2500:], file=sys.stderr)
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        if getattr(args, "keep", False) or rc:
            log(f"work directory kept: {work}")
        else:
            import shutil
            shutil.rmtree(work, ignore_errors=True)
    return rc
