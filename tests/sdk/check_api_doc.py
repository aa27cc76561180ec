#!/usr/bin/env python3
"""Checks docs/API.md against the interface it describes: every export of
the module definition file has a section of its own ("### `Name`") with
the header's declaration in it, every macro and inline function of the
public headers is named in the reference, the system headers they include
are the ones their comments and the SDK READMEs name, and so is the fixed text of every
line the library prints (each ZavLog format in its sources, api/, link/,
store/ and sys/).

    check_api_doc.py API.md ZavAPI.def SOURCE_DIR HEADER...
"""
import os
import re
import sys

LIBRARY_FOLDERS = ("api", "link", "store", "sys")
# A ZavLog call's format: string literals, with the <cinttypes> macros between them.
ZAVLOG_CALL = re.compile(r'\bZavLog\(\s*((?:"(?:[^"\\]|\\.)*"\s*|PRI[diuxX]64\s*)+)')
CONVERSION = re.compile(r"%[-+ #0]*(?:\d+|\*)?(?:\.(?:\d+|\*))?[a-zA-Z]")


def log_formats(source_dir):
    """Every ZavLog format of the library's sources, as printf sees it."""
    formats = []
    for folder in LIBRARY_FOLDERS:
        for base, _, files in os.walk(os.path.join(source_dir, folder)):
            for name in sorted(files):
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(base, name)
                with open(path, encoding="utf-8") as f:
                    text = f.read()
                for m in ZAVLOG_CALL.finditer(text):
                    parts = re.findall(r'"((?:[^"\\]|\\.)*)"|(PRI[diuxX]64)', m.group(1))
                    fmt = "".join(lit if lit else macro[3] for lit, macro in parts)
                    fmt = fmt.replace("\\n", "\n").replace('\\"', '"').replace("\\\\", "\\")
                    formats.append((os.path.relpath(path, source_dir), fmt))
    return formats


def main():
    doc_path, def_path, source_dir, *headers = sys.argv[1:]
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

    for name in sorted(set(re.findall(r"^(?:static inline|ZAVAPI_INLINE) [^(]*?\b(\w+)\(", header_text, re.M))):
        if f"`{name}`" not in doc:
            failures.append(f"inline function {name} is not mentioned")

    # The system headers each public header includes are the ones its opening
    # comment and the SDK READMEs say it needs, no more and no fewer.
    readmes = [os.path.join(source_dir, "docs", n) for n in ("Linux-SDK.md", "Windows-SDK.md")]
    for h in headers:
        text = open(h).read()
        included = set(re.findall(r"^#\s*include\s*<([\w./]+)>", text, re.M))
        comment = re.match(r"\s*/\*(.*?)\*/", text, re.S)
        named = set(re.findall(r"<([\w./]+)>", comment.group(1))) if comment else set()
        if included != named:
            failures.append(f"{os.path.basename(h)} includes {sorted(included)}, its comment names {sorted(named)}")
        if os.path.basename(h) == "ZavAPI.h":
            for readme in readmes:
                line = next((l for l in open(readme, encoding="utf-8") if "include/ZavAPI.h" in l), "")
                said = set(re.findall(r"<([\w./]+)>", line))
                if said != included:
                    failures.append(f"{os.path.basename(readme)} says ZavAPI.h needs {sorted(said)}, "
                                    f"it includes {sorted(included)}")

    # Each line's fixed text, between its conversions, stands in the reference
    # (whatever the reference's line breaks).
    flat_doc = " ".join(doc.split())
    formats = log_formats(source_dir)
    if not formats:
        failures.append(f"no ZavLog format found under {source_dir}/{{{','.join(LIBRARY_FOLDERS)}}}")
    for where, fmt in formats:
        for piece in CONVERSION.split(fmt):
            piece = " ".join(piece.split())
            if len(piece) >= 2 and piece not in flat_doc:
                failures.append(f"the printed line {fmt!r} ({where}): '{piece}' is not in the reference")

    for f in failures:
        print(f"{doc_path}: {f}")
    if failures:
        sys.exit(1)
    print(f"{doc_path}: {len(exports)} exports with their sections, every header macro named, "
          f"the {len(formats)} printed lines described")


if __name__ == "__main__":
    main()
