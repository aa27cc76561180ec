#!/usr/bin/python3
"""Reads the mutant list (scripts/mutants.txt) for scripts/mutate.sh.

  mutant_apply.py list LIST [WORD...]          name<TAB>file<TAB>what of each mutant (those
                                               whose name holds one of the words)
  mutant_apply.py apply LIST NAME TREE         puts the mutant into the copy TREE
  mutant_apply.py restore LIST NAME TREE ROOT  puts the file back from ROOT

A mutant is a block:

  === NN-name | path/in/the/tree | what it puts in (one line)
  # comment lines (anywhere: "# " at the start of a line)
  ---
  the text as it is (exactly once in the file; whole lines)
  +++
  the text the mutant puts in its place
  (more --- / +++ pairs for more places in the same file)
"""
import sys


def parse(path):
    mutants, cur, hunk, part = [], None, None, None
    for line in open(path, encoding="utf-8").read().split("\n"):
        if line.startswith("=== "):
            name, file, what = [f.strip() for f in line[4:].split("|", 2)]
            cur = {"name": name, "file": file, "what": what, "hunks": []}
            mutants.append(cur)
            hunk = part = None
        elif cur is None or line.startswith("# ") or line == "#":
            continue  # a comment (no line of C++ starts so)
        elif line == "---":
            hunk = {"old": [], "new": []}
            cur["hunks"].append(hunk)
            part = "old"
        elif line == "+++" and hunk is not None:
            part = "new"
        elif part is not None:
            hunk[part].append(line)
    for m in mutants:
        for h in m["hunks"]:
            for k in ("old", "new"):
                while h[k] and h[k][-1] == "":
                    h[k].pop()
                h[k] = "\n".join(h[k]) + ("\n" if h[k] else "")
    return mutants


def find(mutants, name):
    for m in mutants:
        if m["name"] == name:
            return m
    sys.exit(f"no mutant {name}")


def main():
    cmd, path = sys.argv[1], sys.argv[2]
    mutants = parse(path)
    if cmd == "list":
        words = sys.argv[3:]
        seen = set()
        for m in mutants:
            if m["name"] in seen:
                sys.exit(f"two mutants named {m['name']}")
            seen.add(m["name"])
            if not m["hunks"]:
                sys.exit(f"mutant {m['name']} changes nothing")
            if not words or any(w in m["name"] for w in words):
                print(f"{m['name']}\t{m['file']}\t{m['what']}")
    elif cmd == "apply":
        m, tree = find(mutants, sys.argv[3]), sys.argv[4]
        target = f"{tree}/{m['file']}"
        text = open(target, encoding="utf-8").read()
        for h in m["hunks"]:
            n = text.count(h["old"])
            if n != 1:
                sys.exit(f"{m['name']}: the text to replace is in {m['file']} {n} times, not once: "
                         + h["old"].split("\n")[0].strip())
            text = text.replace(h["old"], h["new"])
        open(target, "w", encoding="utf-8").write(text)
    elif cmd == "restore":
        m, tree, root = find(mutants, sys.argv[3]), sys.argv[4], sys.argv[5]
        data = open(f"{root}/{m['file']}", "rb").read()
        open(f"{tree}/{m['file']}", "wb").write(data)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
