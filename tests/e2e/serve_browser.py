#!/usr/bin/env python3
"""zavimage serve in a real browser (Debian's Chromium through chromium-driver).

Two simulated units of zavsim; the page lists both, starts an acquisition on
each with case fields (one holding quotes and markup), shows both progress
bars and maps moving, cancels one, lets the other finish, and the record's
SHA-256 equals sha256sum of the image and of the unit's disk. Then the
refusals: a POST from a page of another origin, a file outside --dir, and a
server beyond loopback opened without its token.

  serve_browser.py --zavimage PATH --zavsim PATH [--screenshot PNG] [--keep]

Runs only inside a private network namespace (scripts/private_network.sh).
Every wait is bounded; every process it starts is ended at its exit.
"""
import argparse
import http.server
import json
import os
import re
import sys
import threading
import time
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

from serve_lib import (BASE, Fail, check, log, request, run_scenario, sha256, start_serve,
                       start_sim, state, stop, wait_for)

# The page one origin over, whose script tries to start an acquisition.
EVIL_PORT = 8479
LAN_PORT = 8472

CASE_A = 'HDD "3" <script>window.__pwned = 1</script>'
EVIDENCE_A = "<img src=x onerror=\"window.__pwned = 2\"> S/N 'WX1' & co"
CASE_B = "2026-118"


def browser(work):
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=1280,1400", f"--user-data-dir={work}/chromium-profile",
                 # No name is looked up: in the private network a lookup waits
                 # for a DNS server that is not there, some 13 s at the first page.
                 "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"):
        opts.add_argument(flag)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    service = Service("/usr/bin/chromedriver", log_output=os.path.join(work, "chromedriver.log")) \
        if "log_output" in Service.__init__.__code__.co_varnames else \
        Service("/usr/bin/chromedriver", log_path=os.path.join(work, "chromedriver.log"))
    d = webdriver.Chrome(service=service, options=opts)
    d.set_page_load_timeout(20)
    return d


def card(d, name):
    cards = d.find_elements(By.CSS_SELECTOR, f'article.acq[data-name="{name}"]')
    return cards[0] if cards else None


def card_numbers(d, name):
    c = card(d, name)
    if not c:
        return None
    return (float(c.find_element(By.CSS_SELECTOR, ".bar").get_attribute("data-percent") or 0),
            len(c.find_elements(By.CSS_SELECTOR, ".cell.good")),
            c.get_attribute("data-state"))


def start_from_page(d, unit_text, fields):
    # The row as one lookup in the page: a listing may redraw the table
    # between two calls of the driver.
    button = wait_for(10, f"the row of {unit_text}", lambda: d.execute_script(
        "return [...document.querySelectorAll('#units tbody tr')].find(r => r.dataset.name === arguments[0])"
        "?.querySelector('button.new-acq') ?? null", unit_text))
    button.click()
    form = d.find_element(By.ID, "start-form")
    for name, value in fields.items():
        el = form.find_element(By.NAME, name)
        if isinstance(value, bool):
            if el.is_selected() != value:
                el.click()
        elif el.tag_name == "select":
            el.find_element(By.CSS_SELECTOR, f'option[value="{value}"]').click()
        else:
            el.clear()
            el.send_keys(value)
    form.find_element(By.ID, "start").click()
    wait_for(10, f"the card of {fields['name']}", lambda: card(d, fields["name"]))
    check(d.find_element(By.ID, "start-error").text == "", "the page reports: " + d.find_element(By.ID, "start-error").text)


def refused_by_form(d, lab):
    """What the form refuses before anything starts: a range past the disk's
    end (the whole disk being offered) and an E01 whose notes hold a line break."""
    d.find_element(By.CSS_SELECTOR, '#units tbody tr[data-name="UNIT-A"] button.new-acq').click()
    form = d.find_element(By.ID, "start-form")
    count = form.find_element(By.NAME, "count")
    check(count.get_attribute("value") == str(8 * 2048), f"the whole disk is not offered: {count.get_attribute('value')}")
    cases = [({"name": "e.img", "count": str(8 * 2048 + 1), "format": "raw", "notes": ""}, "at most 16384"),
             ({"name": "e", "count": "8", "format": "ewf", "notes": "line 1\nline 2"}, "one line")]
    for fields, why in cases:
        for name, value in fields.items():
            el = form.find_element(By.NAME, name)
            if el.tag_name == "select":
                el.find_element(By.CSS_SELECTOR, f'option[value="{value}"]').click()
            else:
                el.clear()
                el.send_keys(value)
        if fields["format"] == "ewf":
            check(d.find_element(By.ID, "ewf-note").is_displayed(), "the form does not say an E01 takes no line breaks")
        form.find_element(By.ID, "start").click()
        shown = wait_for(5, "the form's refusal", lambda: d.find_element(By.ID, "start-error").text)
        check(why in shown, f"the form says {shown!r}, not {why!r}")
    form.find_element(By.ID, "whole-disk").click()
    check(count.get_attribute("value") == str(8 * 2048), "Whole disk does not fill in the disk's sectors")
    check(os.listdir(lab) == ["link-out.json"], f"a refused form made files: {os.listdir(lab)}")
    d.find_element(By.ID, "start-close").click()
    log("the form refused a range past the disk's end and an E01's notes on two lines")


def scenario(args, work):
    lab = os.path.join(work, "lab")
    os.mkdir(lab)
    # Unit A: 8 MiB, finishes. Unit B: 64 MiB with a bad run, cancelled.
    # The pace is over both units: about 1.5 MB/s each while both read.
    disk_sha = start_sim(args.zavsim, work, [("127.0.0.5", "UNIT-A", 8, 1001, []),
                                             ("127.0.0.6", "UNIT-B", 64, 2002, ["--bad", "6000-6015:4"])], 3000)
    # A file outside --dir that a link inside points to.
    with open(os.path.join(work, "secret.json"), "w") as f:
        f.write('{"secret": true}')
    os.symlink(os.path.join(work, "secret.json"), os.path.join(lab, "link-out.json"))
    serve, serve_log = start_serve(args.zavimage, work, lab)

    d = browser(work)
    try:
        d.get(BASE + "/")
        names = wait_for(15, "both units on the page", lambda: (lambda n: n if len(n) == 2 else None)(
            d.execute_script("return [...document.querySelectorAll('#units tbody tr')].map(r => r.dataset.name)")))
        check(sorted(names) == ["UNIT-A", "UNIT-B"], f"the page lists {names}")
        wait_for(5, "the live link", lambda: d.find_element(By.ID, "link").get_attribute("data-state") == "live")
        log("both units listed; starting two acquisitions")

        refused_by_form(d, lab)
        start_from_page(d, "UNIT-A", {"name": "a.img", "count": str(8 * 2048), "format": "raw", "case_number": CASE_A,
                                      "evidence": EVIDENCE_A, "examiner": "A. Examiner", "notes": "line 1\nline 2",
                                      "verify": True})
        start_from_page(d, "UNIT-B", {"name": "b.img", "count": str(64 * 2048), "case_number": CASE_B,
                                      "examiner": "B. Examiner"})

        first = {n: wait_for(15, f"{n} to show progress",
                             lambda n=n: (lambda v: v if v and v[0] > 0 and v[1] > 0 else None)(card_numbers(d, n)))
                 for n in ("a.img", "b.img")}
        first_at = time.monotonic()
        wait_for(10, "the bad run on b.img's map",
                 lambda: card(d, "b.img").find_elements(By.CSS_SELECTOR, ".cell.bad"))
        if args.screenshot:  # both under way
            d.save_screenshot(args.screenshot)
            log(f"screenshot: {args.screenshot}")
        time.sleep(max(0.0, first_at + 2.5 - time.monotonic()))
        later = {n: card_numbers(d, n) for n in ("a.img", "b.img")}
        for n in ("a.img", "b.img"):
            check(later[n][0] > first[n][0], f"{n}: the bar did not move ({first[n][0]} -> {later[n][0]})")
            check(later[n][1] > first[n][1], f"{n}: the map did not fill ({first[n][1]} -> {later[n][1]} cells)")
        log(f"bars and maps moved: {first} -> {later}")

        # The case fields as typed, as text: no script ran, no element was made of them.
        a = card(d, "a.img")
        shown = [e.text for e in a.find_elements(By.CSS_SELECTOR, "dl.case dd")]
        check(CASE_A in shown and EVIDENCE_A in shown, f"the case fields are shown as {shown}")
        check(d.execute_script("return window.__pwned === undefined"), "a case field's markup ran")
        check(not d.find_elements(By.CSS_SELECTOR, "main script, main img"), "a case field became an element")

        card(d, "b.img").find_element(By.CSS_SELECTOR, "button.cancel").click()
        wait_for(30, "b.img to end after the cancel", lambda: card(d, "b.img").get_attribute("data-running") == "no")
        check(card_numbers(d, "b.img")[2] in ("interrupted", "cancelled", "incomplete"),
              f"b.img ended as {card_numbers(d, 'b.img')[2]} after the cancel")
        b = card(d, "b.img")
        check(b.find_element(By.CSS_SELECTOR, ".banner").is_displayed(), "b.img shows no banner")
        check(b.find_element(By.CSS_SELECTOR, ".resume").is_displayed(), "b.img is not offered its --resume")
        check("--resume" in b.find_element(By.CSS_SELECTOR, ".resume-command").text, "no --resume command shown")
        check("cancelled from the lab page by 127.0.0.1" in b.find_element(By.CSS_SELECTOR, ".banner").text,
              "b.img's banner does not say the page cancelled it")
        log("b.img cancelled: " + b.find_element(By.CSS_SELECTOR, ".banner").text)

        # The verify pass after the read: the read's bar whole, the pass's own below.
        verifying = wait_for(60, "a.img to verify", lambda: d.execute_script(
            "const c = document.querySelector('article.acq[data-name=\"a.img\"]');"
            "const v = c && c.querySelector('.verify');"
            "return c && c.dataset.state === 'verifying' && !v.hidden ?"
            " [c.querySelector('.bar').dataset.percent, v.querySelector('.bar').dataset.percent] : null"),
            interval=0.05)
        check(verifying[0] == "100.0" and float(verifying[1]) < 100, f"a.img while verifying: bars {verifying}")
        log(f"a.img verifying: the read at {verifying[0]} %, the verify pass at {verifying[1]} %")
        if args.screenshot:
            d.save_screenshot(args.screenshot.replace(".png", "-verifying.png"))
        wait_for(60, "a.img to finish", lambda: card(d, "a.img").get_attribute("data-running") == "no",
                 interval=0.25)
        a = card(d, "a.img")
        banner = a.find_element(By.CSS_SELECTOR, ".banner")
        check(banner.is_displayed() and re.match(r"^(DONE|COMPLETE)\b", banner.text) and "BAD" not in banner.text,
              f"a.img's banner reads {banner.text!r}")
        check(banner.get_attribute("data-kind") == "good", "a.img's banner is not marked good")
        links = {e.get_attribute("class"): e.get_attribute("href") for e in a.find_elements(By.CSS_SELECTOR, ".files a")}
        for kind in ("record", "report", "map", "log"):
            check(f"file-{kind}" in links, f"a.img has no link to its {kind}: {links}")
        # The audit log is gzip; the browser shows it as text, every session's lines.
        page = d.current_window_handle
        d.switch_to.new_window("tab")
        d.get(links["file-log"])
        shown = d.find_element(By.TAG_NAME, "body").text
        d.close()
        d.switch_to.window(page)
        check(re.search(r"Z zavimage: session started: .*\n(.*\n)*.*Z zavimage: session ended", shown) is not None,
              f"the log shows as {shown[-600:]!r} ({len(shown)} characters)")
        with open(os.path.join(lab, "a.img.json")) as f:
            record = json.load(f)
        image_sha = sha256(os.path.join(lab, "a.img"))
        check(record["hashes"]["sha256"] == image_sha == disk_sha["UNIT-A"],
              f"record {record['hashes']['sha256']}, image {image_sha}, disk {disk_sha['UNIT-A']}")
        shown_sha = [e.text for e in a.find_elements(By.CSS_SELECTOR, "dl.hashes dd")]
        check(image_sha in shown_sha, f"the page shows hashes {shown_sha}")
        check(record["case"]["case_number"] == CASE_A, "the record's case number differs from what was typed")
        log(f"a.img: {banner.text}; record, image and disk SHA-256 {image_sha}")

        # The report opens from its link, sandboxed, with the case field as
        # text, under one policy, and styled as the file itself shows it.
        with urllib.request.urlopen(links["file-report"], timeout=10) as r:
            policies = r.headers.get_all("Content-Security-Policy")
        check(len(policies) == 1 and "sandbox" in policies[0], f"the report is served under {policies}")
        styles = {}
        page = d.current_window_handle
        for where, url in (("served", links["file-report"]), ("file", "file://" + os.path.join(lab, "a.img.html"))):
            if where == "served":
                # Opened from the page: its link opens a window of its own.
                card(d, "a.img").find_element(By.CSS_SELECTOR, ".files a.file-report").click()
                wait_for(10, "the report's window", lambda: len(d.window_handles) == 2)
                d.switch_to.window([h for h in d.window_handles if h != page][0])
                wait_for(10, "the report", lambda: d.current_url == url and d.execute_script(
                    "return document.readyState") == "complete")
            else:
                d.get(url)
            check(CASE_A in d.find_element(By.TAG_NAME, "body").text, f"the report ({where}) lacks the case number")
            styles[where] = d.execute_script(
                "const s = e => { const c = getComputedStyle(document.querySelector(e));"
                " return [c.backgroundColor, c.fontSize, c.fontFamily, c.borderTopWidth].join(' '); };"
                "return [s('body'), s('h1'), s('#outcome'), s('table')].join(' | ')")
            if args.screenshot:
                shot = args.screenshot.replace(".png", f"-report-{where}.png")
                d.save_screenshot(shot)
                log(f"screenshot: {shot}")
        check(styles["served"] == styles["file"], f"the served report is styled otherwise: {styles}")
        # The report's own style frames its outcome (unstyled, it has no border).
        check(not styles["served"].split(" | ")[2].endswith(" 0px"), f"the outcome is unstyled: {styles}")
        check(d.execute_script("return window.__pwned === undefined"), "a case field's markup ran in the report")

        # A page of another origin tries to start and cancel acquisitions.
        refused_before = open(serve_log).read().count("refused POST")
        evil = http.server.ThreadingHTTPServer(("127.0.0.1", EVIL_PORT), EvilPage)
        threading.Thread(target=evil.serve_forever, daemon=True).start()
        try:
            d.get(f"http://127.0.0.1:{EVIL_PORT}/")
            wait_for(10, "the other page's requests", lambda: d.execute_script("return window.__done === true"))
        finally:
            evil.shutdown()
        wait_for(5, "serve's refusals", lambda: open(serve_log).read().count("refused POST") >= refused_before + 2)
        s = state()
        check(sorted(a["name"] for a in s["acquisitions"]) == ["a.img", "b.img"],
              f"a request from another origin changed the table: {[a['name'] for a in s['acquisitions']]}")
        log("the other origin's POSTs were refused; nothing started")
    finally:
        d.quit()

    # The same refusals without a browser, each with its answer.
    unit = state()["units"][0]["key"]
    body = {"unit": unit, "name": "x.img", "count": "2048"}
    for origin in ("http://evil.example", f"http://127.0.0.1:{EVIL_PORT}", "null"):
        code, text, _ = request("POST", BASE + "/api/start", body,
                                {"Content-Type": "application/json", "Origin": origin})
        check(code == 403 and "Origin" in text, f"a POST from {origin} got {code} {text}")
    code, text, _ = request("POST", BASE + "/api/start", body, {"Content-Type": "application/json"})
    check(code == 403, f"a POST without Origin got {code}")
    code, _, _ = request("GET", BASE + "/api/cancel")
    check(code == 405, f"GET of a change got {code}")
    for path in ("/files/..%2Fsecret.json", "/files/%2E%2E%2Fsecret.json", "/files/link-out.json",
                 "/files/a.img", "/files/..%5Csecret.json"):
        code, text, _ = request("GET", BASE + path)
        check(code == 403 and "secret" not in text, f"{path} got {code} {text}")
    code, _, _ = request("GET", BASE + "/files/a.img.json")
    check(code == 200, f"a record in --dir got {code}")
    check(not os.path.exists(os.path.join(lab, "x.img.json")), "a refused POST started an acquisition")
    log("refusals: other origins, no Origin, GET of a change, paths outside --dir")

    # Beyond loopback: a token is required, printed at the start when none is given.
    lan, lan_log = start_serve(args.zavimage, work, lab, "serve-lan.log", ["--listen", f"0.0.0.0:{LAN_PORT}"])
    line = wait_for(10, "the printed token", lambda: re.search(r"\?token=([0-9a-f]{32})", open(lan_log).read()))
    token = line.group(1)
    lan_base = f"http://127.0.0.1:{LAN_PORT}"
    for path in ("/", "/api/state", "/api/events", "/files/a.img.json"):
        code, _, _ = request("GET", lan_base + path)
        check(code == 403, f"{path} without the token got {code}")
    code, _, _ = request("GET", lan_base + "/api/state", headers={"X-Zav-Token": "0" * 32})
    check(code == 403, f"a wrong token got {code}")
    code, _, _ = request("GET", lan_base + "/?token=" + "0" * 32)
    check(code == 403, f"opening with a wrong token got {code}")
    code, text, _ = request("GET", lan_base + "/api/state", headers={"X-Zav-Token": token})
    check(code == 200 and json.loads(text)["acquisitions"], f"the token as a header got {code}")
    opener = urllib.request.build_opener(NoRedirect)
    try:
        opener.open(lan_base + "/?token=" + token, timeout=10)
        raise Fail("opening with the token did not redirect")
    except urllib.error.HTTPError as e:
        check(e.code == 303, f"opening with the token got {e.code}")
        cookie = e.headers["Set-Cookie"]
    check("HttpOnly" in cookie and "SameSite=Strict" in cookie, f"the cookie is {cookie}")
    code, _, _ = request("GET", lan_base + "/", headers={"Cookie": cookie.split(";")[0]})
    check(code == 200, f"the page with the cookie got {code}")
    code, text, _ = request("POST", lan_base + "/api/start", body,
                            {"Content-Type": "application/json", "Origin": lan_base})
    check(code == 403, f"a POST without the token beyond loopback got {code}")
    check(stop(lan) == 0, "serve beyond loopback did not end cleanly")
    log("beyond loopback: refused without the token, opened with it")

    check(stop(serve) == 0, "serve did not end cleanly on SIGINT")
    log("PASS")


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *a, **kw):
        return None


class EvilPage(http.server.BaseHTTPRequestHandler):
    """A page on another port: a form-like POST (no preflight) and a JSON one."""
    PAGE = f"""<!DOCTYPE html><script>
const target = "{BASE}";
Promise.allSettled([
  fetch(target + "/api/start", {{method: "POST", mode: "no-cors", headers: {{"Content-Type": "text/plain"}},
                                body: JSON.stringify({{name: "evil.img", count: "2048"}})}}),
  fetch(target + "/api/cancel", {{method: "POST", mode: "no-cors", credentials: "include",
                                 body: JSON.stringify({{name: "a.img"}})}}),
  fetch(target + "/api/start", {{method: "POST", headers: {{"Content-Type": "application/json"}},
                                body: JSON.stringify({{name: "evil2.img", count: "2048"}})}}),
]).then(() => {{ window.__done = true; }});
</script>""".encode()

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(self.PAGE)))
        self.end_headers()
        self.wfile.write(self.PAGE)

    def log_message(self, *a):
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zavimage", required=True)
    ap.add_argument("--zavsim", required=True)
    ap.add_argument("--screenshot")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    return run_scenario(scenario, args, "zav-e2e-serve.",
                        ["serve.log", "serve-lan.log", "sim.log", "lab/a.img.log.gz", "lab/b.img.log.gz"])


if __name__ == "__main__":
    sys.exit(main())
