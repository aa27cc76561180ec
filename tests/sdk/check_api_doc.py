#!/usr/bin/env python3
"""Checks docs/API.md against the interface it describes: every export of
the module definition file has a section of its own ("### `Name`") with
the header's declaration in it, and every macro of the public headers is
named in the reference.

    check_api_doc.py API.md ZavAPI.def HEADER...
"""
import re
import sys


def main():
    doc_path, def_path, *headers = sys.argv[1:]
    doc = open(doc_path, encoding="utf-8").read()
    failures = []

    with open(def_path) as f:
        exports = [line.split()[0] for line in f.read().split("EXPORTS", 1)[1].splitlines() if line.strip()]
    if not exports:
        failures.append(f"no exports found in {def_path}")
    sections = dict(re.findall(r"^### `(\w+)`\n(.*?)(?=^##)", doc + "\n## end", re.S | re.M))
    header_text = "\n".join(open(h).read() for h in headers)
    for name in exports:
        if name not in sections:
            failures.append(f"export {name} has no section '### `{name}`'")
            continue
        m = re.search(r"^ZAVAPI_EXPORT ([^;]*?\b" + name + r"\([^;]*\);)", header_text, re.M)
        if not m:
            failures.append(f"export {name} is not declared in the header")
            continue
        declaration = " ".join(m.group(1).split())
        if declaration not in " ".join(sections[name].split()):
            failures.append(f"the section of {name} does not show its declaration: {declaration}")
        for part in ("**Result", "**Prints", "**Threads"):
            if part not in sections[name]:
                failures.append(f"the section of {name} says nothing under {part}**")

    for macro in sorted(set(re.findall(r"^#\s*define\s+(\w+)", header_text, re.M))):
        if macro.endswith("_H"):  # include guards
            continue
        if f"`{macro}`" not in doc:
            failures.append(f"macro {macro} is not mentioned")

    for f in failures:
        print(f"{doc_path}: {f}")
    if failures:
        sys.exit(1)
    print(f"{doc_path}: {len(exports)} exports with their sections, every header macro named")


if __name__ == "__main__":
    main()
