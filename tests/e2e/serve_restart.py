#!/usr/bin/env python3
"""zavimage serve outlives its children and finds its acquisitions again.

A child read killed outright leaves its record at "running": the server goes
on and shows it interrupted with its --resume. The server killed outright:
its running child notices the closed control pipe, cancels and saves its
map. A new server lists both from their records and resumes one to the end,
whose record's SHA-256 then equals the image's and the unit's disk's.

  serve_restart.py --zavimage PATH --zavsim PATH [--keep]
"""
import argparse
import json
import os
import signal
import sys

from serve_lib import (check, children_of, alive, log, post, run_scenario, sha256, start_serve, start_sim, state,
                       wait_for)


def acquisition(name):
    return next((a for a in state()["acquisitions"] if a["name"] == name), None)


def unit_key(text):
    return wait_for(15, f"{text} to be listed", lambda: next(
        (u["key"] for u in state()["units"] if u["zav_text1"] == text), None))


def start_and_wait(name, text, mib):
    code, body, _ = post("/api/start", {"unit": unit_key(text), "name": name, "count": str(mib * 2048),
                                        "case": {"case_number": "restart " + name}})
    check(code == 200, f"start {name}: {code} {body}")
    wait_for(15, f"{name} to be under way", lambda: (acquisition(name) or {}).get("percent", 0) > 5)


def scenario(args, work):
    lab = os.path.join(work, "lab")
    os.mkdir(lab)
    disk_sha = start_sim(args.zavsim, work, [("127.0.0.5", "UNIT-C", 8, 3003, []),
                                             ("127.0.0.6", "UNIT-D", 8, 4004, [])], 3000)
    serve, _ = start_serve(args.zavimage, work, lab)

    # A child killed outright: the server stays, the acquisition shows interrupted.
    start_and_wait("c.img", "UNIT-C", 8)
    kids = children_of(serve.pid)
    check(len(kids) == 1, f"serve has {len(kids)} children, expected the one read")
    os.kill(kids[0], signal.SIGKILL)
    c = wait_for(10, "c.img to end", lambda: (lambda a: a if a and not a["running"] else None)(acquisition("c.img")))
    check(c["state"] == "interrupted" and c["exit"] == 128 + signal.SIGKILL, f"c.img ended as {c['state']}, {c['exit']}")
    check(c["resume_command"] and "--resume" in c["resume_command"] and os.path.join(lab, "c.img") in
          c["resume_command"], f"c.img offers {c['resume_command']}")
    with open(os.path.join(lab, "c.img.json")) as f:
        check(json.load(f)["result"] == "running", "the killed child's record was finished after all")
    log(f"child killed: serve goes on; c.img {c['state']}, offered: {c['resume_command']}")

    # The server killed outright: its child cancels by itself and saves.
    start_and_wait("d.img", "UNIT-D", 8)
    kids = children_of(serve.pid)
    check(len(kids) == 1, f"serve has {len(kids)} children, expected the one read")
    os.kill(serve.pid, signal.SIGKILL)
    serve.wait()
    wait_for(30, "d.img's read to end after its server", lambda: not alive(kids[0]))
    with open(os.path.join(lab, "d.img.json")) as f:
        d_record = json.load(f)
    check(d_record["result"] == "incomplete" and d_record["reason"].startswith("interrupted"),
          f"d.img's record says {d_record['result']}: {d_record.get('reason')}")
    log("server killed: d.img's read cancelled itself and saved its map")

    # A new server finds both, and resumes one to the end.
    serve, _ = start_serve(args.zavimage, work, lab, "serve-2.log")
    for name in ("c.img", "d.img"):
        a = acquisition(name)
        check(a and a["state"] in ("interrupted", "incomplete") and not a["running"] and a["resume_command"],
              f"the new server shows {name} as {a}")
        check(a["case"]["case_number"] == "restart " + name, f"{name}'s case number: {a['case']}")
    unit_key("UNIT-C")
    code, body, _ = post("/api/resume", {"name": "c.img"})
    check(code == 200, f"resume c.img: {code} {body}")
    c = wait_for(60, "c.img to finish", lambda: (lambda a: a if a and not a["running"] else None)(
        acquisition("c.img")), interval=0.25)
    check(c["state"] == "done" or c["state"].startswith("complete"), f"resumed c.img ended as {c['state']}")
    with open(os.path.join(lab, "c.img.json")) as f:
        record = json.load(f)
    image = sha256(os.path.join(lab, "c.img"))
    check(record["hashes"]["sha256"] == image == disk_sha["UNIT-C"],
          f"record {record['hashes'].get('sha256')}, image {image}, disk {disk_sha['UNIT-C']}")
    check(len(record["sessions"]) == 2, f"c.img's record has {len(record['sessions'])} sessions")
    check(record["case"]["case_number"] == "restart c.img", "the resumed record lost its case number")
    serve.send_signal(signal.SIGINT)
    check(serve.wait(30) == 0, "serve did not end cleanly")
    log("PASS: c.img resumed to the end, SHA-256 " + image)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zavimage", required=True)
    ap.add_argument("--zavsim", required=True)
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    return run_scenario(scenario, args, "zav-e2e-serve-restart.",
                        ["serve.log", "serve-2.log", "sim.log", "lab/c.img.log.gz", "lab/d.img.log.gz"])


if __name__ == "__main__":
    sys.exit(main())
