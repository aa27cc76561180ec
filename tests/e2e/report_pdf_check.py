#!/usr/bin/env python3
"""Checks an acquisition report as printed: IMAGE.html printed to PDF by
headless Chromium, its words and their boxes read back with poppler-utils'
pdftotext -bbox. The PDF must hold the banner, the verification's result,
every bad run's first and last LBA, the sessions' UTC times, on every page
the running header with the case number and "Page x of y", and the map's
right-edge label ("to LBA N") inside the page: a map wider than the paper
loses that label or puts it past the page's edge.

  report_pdf_check.py REPORT.html RECORD.json OUT.pdf
"""
import html
import json
import re
import subprocess
import sys
import xml.etree.ElementTree as ET


def fail(msg):
    print(f"report_pdf_check: {msg}", file=sys.stderr)
    sys.exit(1)


def main():
    page_html, record_json, pdf = sys.argv[1:4]
    with open(record_json) as f:
        rec = json.load(f)
    # --no-sandbox: the tests may run as root, where Chromium's sandbox refuses to start.
    cmd = ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-pdf-header-footer",
           "--print-to-pdf=" + pdf, "file://" + page_html]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        fail(f"chromium exited {r.returncode}: {r.stderr[-2000:]}")
    bbox = subprocess.run(["pdftotext", "-bbox", pdf, "-"], capture_output=True, text=True, timeout=60, check=True).stdout
    # The output is XHTML: <page width= height=> with <word xMin= ...>text</word>;
    # its body alone, without the namespace.
    body = bbox[bbox.index("<body>"):bbox.index("</body>") + len("</body>")]
    root = ET.fromstring(body.replace("&nbsp;", " "))
    pages = []
    for page in root.iter("page"):
        words = [(html.unescape(w.text or ""), float(w.get("xMin")), float(w.get("xMax")),
                  float(w.get("yMin")), float(w.get("yMax"))) for w in page.iter("word")]
        pages.append((float(page.get("width")), words))
    if not pages:
        fail("the PDF has no pages")
    # The text in reading order, page by page, runs of blanks as one.
    layout = subprocess.run(["pdftotext", "-layout", pdf, "-"], capture_output=True, text=True, timeout=60,
                            check=True).stdout
    texts = [re.sub(r"\s+", " ", t).strip() for t in layout.split("\f") if t.strip()]
    everything = " ".join(texts)

    def need(text, what):
        if text not in everything:
            fail(f"the printed report lacks {what}: {text!r}\n{everything[:3000]}")

    need(rec["banner"], "the banner")
    need("Verification", "the verification's heading")
    v = rec["verification"]
    if v is None:
        fail("the record has no verification")
    need("Result " + v["result"], "the verification's result")
    for b in rec["bad_ranges"]:
        first, last = b["first_lba"], b["first_lba"] + b["count"] - 1
        if not re.search(rf"\b{first} {last} {b['count']}\b", everything):
            fail(f"the bad run LBA {first}..{last} is not in the printed table")
    for s in rec["sessions"]:
        start = s["start"].replace("T", " ").rstrip("Z") + " UTC"
        need(start, "a session's start in UTC")
    n = len(texts)
    if n != len(pages):
        fail(f"{n} pages of text, {len(pages)} with word boxes")
    case = rec["case"]["case_number"]
    for i, t in enumerate(texts, 1):
        if f"Page {i} of {n}" not in t:
            fail(f"page {i} lacks 'Page {i} of {n}': {t[:300]}")
        if f"Case {case}" not in t:
            fail(f"page {i} lacks the header with the case number {case!r}: {t[:300]}")
    # The map's right-edge label, inside the page.
    end_lba = rec["range"]["first_lba"] + rec["range"]["sector_count"] - 1
    found = False
    for width, words in pages:
        for i in range(len(words) - 2):
            if (words[i][0], words[i + 1][0], words[i + 2][0]) == ("to", "LBA", str(end_lba)):
                found = True
                if words[i + 2][2] > width:
                    fail(f"the map's right edge ({words[i + 2][2]:.0f} pt) lies past the page ({width:.0f} pt)")
    if not found:
        fail(f"the map's right-edge label 'to LBA {end_lba}' is not on any page: the map is cut off")
    need("Signature", "the signature line")
    # The running header: every word inside the page, none over the title
    # (a long case text wraps in its own box).
    for p, (width, words) in enumerate(pages, 1):
        for w in words:
            if w[2] > width + 0.5:
                fail(f"page {p}: {w[0][:40]!r} runs past the page's edge ({w[2]:.0f} > {width:.0f} pt)")
        for i in range(len(words) - 2):
            if [x[0] for x in words[i:i + 3]] != ["zavimage", "acquisition", "report"]:
                continue
            x0, x1 = words[i][1], words[i + 2][2]
            y0, y1 = min(x[3] for x in words[i:i + 3]), max(x[4] for x in words[i:i + 3])
            for j, w in enumerate(words):
                if i <= j < i + 3:
                    continue
                if w[1] < x1 and w[2] > x0 and w[3] < y1 and w[4] > y0:
                    fail(f"page {p}: {w[0][:40]!r} lies over the running header's title")
    # The unit's section on one page; each session's result on one line.
    pages_text = [t for t in layout.split("\f") if t.strip()]
    unit_pages = [t for t in pages_text if any(line.strip() == "Unit" for line in t.splitlines())]
    if len(unit_pages) != 1 or "(not available through the library)" not in unit_pages[0]:
        fail("the unit's section is split across pages (or missing)")
    lines = [re.sub(r"\s+", " ", line).strip() for line in layout.splitlines()]
    for s in rec["sessions"]:
        if not any(line.startswith("Result: " + s["result"]) for line in lines):
            fail(f"a session's result is not on one line: {s['result']!r}")
    print(f"report_pdf_check: {n} page(s); banner, verification, {len(rec['bad_ranges'])} bad run(s), "
          f"sessions, headers and the whole map are there")


if __name__ == "__main__":
    main()
