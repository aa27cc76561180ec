#!/usr/bin/env python3
"""zavimage.exe serve under Wine: the same server on the Windows build.

Two units of the native zavsim; over HTTP as the page speaks it: both units
listed, two acquisitions started, one cancelled (through its control pipe,
the only way a Windows child is cancelled), the other finished with the
record's SHA-256 equal to the image's and the disk's; a POST from another
origin and a path outside --dir refused. No browser: the page itself is
tested natively (serve_browser.py).

  serve_wine.py --zavimage zavimage.exe --zavsim PATH [--keep]
Runs inside scripts/private_network.sh --wine (its Wine prefix and wineserver).
"""
import argparse
import json
import os
import sys
import urllib.request

from serve_lib import BASE, check, log, post, request, run_scenario, sha256, start_serve, start_sim, state, wait_for


def acquisition(name):
    return next((a for a in state()["acquisitions"] if a["name"] == name), None)


def scenario(args, work):
    check(os.environ.get("WINEPREFIX") and os.path.isdir(os.environ["WINEPREFIX"]),
          "no Wine prefix: run inside scripts/private_network.sh --wine")
    os.environ["PATH"] = "/usr/lib/wine:" + os.environ["PATH"]
    os.environ["WINEDEBUG"] = "-all"
    lab = os.path.join(work, "lab")
    os.mkdir(lab)
    # Paced for Wine's receive path (some 8,500 datagrams/s with the data stored).
    disk_sha = start_sim(args.zavsim, work, [("127.0.0.5", "UNIT-A", 8, 1001, []),
                                             ("127.0.0.6", "UNIT-B", 32, 2002, [])], 6000)
    start_serve(args.zavimage, work, lab, runner=("wine64",))
    units = wait_for(30, "both units", lambda: (lambda u: u if len(u) == 2 else None)(state()["units"]))
    key = {u["zav_text1"]: u["key"] for u in units}
    for name, text, sectors in (("a.img", "UNIT-A", 8 * 2048), ("b.img", "UNIT-B", 32 * 2048)):
        code, body, _ = post("/api/start", {"unit": key[text], "name": name, "count": str(sectors),
                                            "case": {"case_number": 'W "1" <b>x</b>'}})
        check(code == 200, f"start {name}: {code} {body}")
    wait_for(30, "b.img under way", lambda: (acquisition("b.img") or {}).get("percent", 0) > 3)
    code, body, _ = post("/api/cancel", {"name": "b.img"})
    check(code == 200, f"cancel b.img: {code} {body}")
    b = wait_for(30, "b.img to end", lambda: (lambda a: a if a and not a["running"] else None)(acquisition("b.img")))
    check(b["state"] in ("interrupted", "cancelled", "incomplete") and b["resume_command"],
          f"b.img after its cancel: {b['state']}, {b['resume_command']}")
    a = wait_for(60, "a.img to finish", lambda: (lambda a: a if a and not a["running"] else None)(acquisition("a.img")))
    check(a["state"] == "done" or a["state"].startswith("complete"), f"a.img ended as {a['state']}: {a['error']}")
    with open(os.path.join(lab, "a.img.json")) as f:
        record = json.load(f)
    image = sha256(os.path.join(lab, "a.img"))
    check(record["hashes"]["sha256"] == image == disk_sha["UNIT-A"] == a["hashes"]["sha256"],
          f"record {record['hashes']['sha256']}, image {image}, disk {disk_sha['UNIT-A']}")
    check(record["case"]["case_number"] == 'W "1" <b>x</b>', "the case number changed on its way")
    # The report under one policy, its own (a second one would block its style).
    with urllib.request.urlopen(BASE + "/files/a.img.html", timeout=10) as r:
        policies = r.headers.get_all("Content-Security-Policy")
    check(len(policies) == 1 and "sandbox" in policies[0] and "unsafe-inline" in policies[0],
          f"the report is served under {policies}")
    check("cancelled from the lab page by 127.0.0.1" in json.dumps(b), f"b.img's cancel is recorded as {b['banner']}")
    code, _, _ = request("POST", BASE + "/api/start", {"unit": key["UNIT-A"], "name": "x.img", "count": "8"},
                         {"Content-Type": "application/json", "Origin": "http://evil.example"})
    check(code == 403, f"a POST from another origin got {code}")
    for path in ("/files/..%5C..%5Cready", "/files/..%2Fready", "/files/a.img"):
        code, _, _ = request("GET", BASE + path)
        check(code == 403, f"{path} got {code}")
    log(f"PASS: b.img {b['state']}, a.img {a['state']} with SHA-256 {image}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zavimage", required=True)
    ap.add_argument("--zavsim", required=True)
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    return run_scenario(scenario, args, "zav-e2e-serve-wine.", ["serve.log", "sim.log", "lab/a.img.log.gz",
                                                               "lab/b.img.log.gz"])


if __name__ == "__main__":
    sys.exit(main())
