"""zavimage map on GNU ddrescue mapfiles: the SVG parses, its cells tile the
range in order, every state in the map shows in at least one cell, and the
legend's byte counts add up to the range.

usage: map_svg_check.py ZAVIMAGE WORKDIR [RUNNER...]   (RUNNER: e.g. wine64)
"""
import os
import subprocess
import sys
import xml.etree.ElementTree as ET

SVG = "{http://www.w3.org/2000/svg}"
TB = 10**12
KIND = {"+": "good", "-": "bad", "?": "unread", "*": "unfinished", "/": "unfinished"}

# name -> (mapfile runs as (pos, size, status), first-line extras)
CASES = {
    # A 1 TB disk with a handful of tiny bad runs: each must show as a cell.
    "one_tb_few_bad": [
        (0, 4096 * 512, "+"),
        (4096 * 512, 512, "-"),
        (4097 * 512, 300 * 10**9, "+"),
        (4097 * 512 + 300 * 10**9, 8 * 512, "-"),
        (4105 * 512 + 300 * 10**9, TB - 4105 * 512 - 300 * 10**9 - 2 * 10**9, "+"),
        (TB - 2 * 10**9, 10**9, "?"),
        (TB - 10**9, 512, "*"),
        (TB - 10**9 + 512, 10**9 - 512, "+"),
    ],
    # Fewer sectors than cells: one cell per sector.
    "small": [(0, 512 * 3, "+"), (512 * 3, 512, "-"), (512 * 4, 512 * 2, "?")],
    # Not starting at 0, hexadecimal, a gap (not tried), sizes not whole sectors.
    "offset_gap_bytes": [(0x1000, 100, "+"), (0x1064 + 50, 1000, "/"), (0x1064 + 1050, 7, "-")],
}


def mapfile_text(runs, hexa):
    fmt = (lambda v: hex(v)) if hexa else str
    lines = ["# Mapfile. Created by GNU ddrescue version 1.27", "# current_pos  current_status  current_pass",
             f"{fmt(runs[0][0])}     +               1", "#      pos        size  status"]
    lines += [f"{fmt(p)}  {fmt(s)}  {st}" for p, s, st in runs]
    return "\n".join(lines) + "\n"


def check(name, runs, svg_path):
    root = ET.parse(svg_path).getroot()
    assert root.tag == SVG + "svg", name
    # Nothing outside the file: no script, no external reference.
    for el in root.iter():
        assert el.tag != SVG + "script", name
        for k, v in el.attrib.items():
            assert not k.endswith("href"), (name, k, v)
    start = runs[0][0]
    end = runs[-1][0] + runs[-1][1]
    assert int(root.get("data-pos")) == start and int(root.get("data-bytes")) == end - start, name
    cells = [el for el in root.iter(SVG + "rect") if el.get("class") == "run"]
    assert cells, name
    pos = start
    shown = set()
    for c in cells:
        assert int(c.get("data-pos")) == pos, (name, c.attrib, pos)
        assert int(c.get("data-bytes")) > 0, name
        pos += int(c.get("data-bytes"))
        shown.add(c.get("data-state"))
        assert c.find(SVG + "title") is not None, name
    assert pos == end, (name, pos, end)
    expected = {KIND[st] for _, _, st in runs}
    # A gap in the map is not tried.
    if any(runs[i][0] + runs[i][1] != runs[i + 1][0] for i in range(len(runs) - 1)):
        expected.add("unread")
    assert expected <= shown, (name, expected, shown)
    legend = {el.get("data-state"): int(el.get("data-bytes")) for el in root.iter(SVG + "text")
              if el.get("class") == "legend"}
    assert sum(legend.values()) == end - start, (name, legend)
    assert legend["bad"] == sum(s for _, s, st in runs if st == "-"), (name, legend)


def main():
    zavimage, work, runner = sys.argv[1], sys.argv[2], sys.argv[3:]
    os.makedirs(work, exist_ok=True)
    failures = 0
    for hexa in (False, True):
        for name, runs in CASES.items():
            label = f"{name}{'_hex' if hexa else ''}"
            mp = os.path.join(work, label + ".map")
            svg = os.path.join(work, label + ".svg")
            with open(mp, "w") as f:
                f.write(mapfile_text(runs, hexa))
            if os.path.exists(svg):
                os.remove(svg)
            rc = subprocess.run(runner + [zavimage, "map", mp, "-o", svg], timeout=120).returncode
            try:
                assert rc == 0, f"exit {rc}"
                check(label, runs, svg)
                print(f"ok {label}")
            except AssertionError as e:
                failures += 1
                print(f"FAIL {label}: {e!r}")
    # An existing picture is kept without --force; a broken mapfile is an error.
    svg = os.path.join(work, "small.svg")
    before = open(svg, "rb").read()
    rc = subprocess.run(runner + [zavimage, "map", os.path.join(work, "small.map"), "-o", svg], timeout=120).returncode
    if rc == 0 or open(svg, "rb").read() != before:
        failures += 1
        print("FAIL existing output replaced without --force")
    bad = os.path.join(work, "broken.map")
    with open(bad, "w") as f:
        f.write("0 +\n0 100 +\n50 100 -\n")
    rc = subprocess.run(runner + [zavimage, "map", bad, "-o", os.path.join(work, "broken.svg")],
                        timeout=120).returncode
    if rc == 0 or os.path.exists(os.path.join(work, "broken.svg")):
        failures += 1
        print("FAIL overlapping runs accepted")
    print("map_svg_check: all cases passed" if not failures else f"map_svg_check: {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
