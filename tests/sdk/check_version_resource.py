#!/usr/bin/env python3
"""Reads ZavAPI.dll's VERSIONINFO resource back with llvm-readobj and checks
it against the project's version: the fixed file and product versions, the
file type, and the strings a host or a person reads (file and product
version, product name, description).

    check_version_resource.py READOBJ DLL VERSION
"""
import re
import struct
import subprocess
import sys


def resource_bytes(readobj, dll):
    out = subprocess.run([readobj, "--coff-resources", dll], check=True,
                         capture_output=True, text=True).stdout
    m = re.search(r"Type: VERSIONINFO \(ID 16\).*?Data \(\n(.*?)\n\s*\)", out, re.S)
    if not m:
        sys.exit(f"no VERSIONINFO resource in {dll}")
    data = bytearray()
    for line in m.group(1).splitlines():
        hexpart = line.split(":", 1)[1].split("|", 1)[0]
        data += bytes.fromhex(hexpart.replace(" ", ""))
    return bytes(data)


def parse(buf, pos=0):
    """One node of the version tree: (key, value bytes, type, children)."""
    length, value_len, vtype = struct.unpack_from("<HHH", buf, pos)
    end = pos + length
    k = pos + 6
    key_end = k
    while buf[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = buf[k:key_end].decode("utf-16-le")
    p = (key_end + 2 + 3) & ~3
    size = value_len * 2 if vtype == 1 else value_len  # text values count characters
    value = buf[p:p + size]
    p = (p + size + 3) & ~3
    children = []
    while p < end:
        child = parse(buf, p)
        children.append(child)
        p = (p + child[4] + 3) & ~3
    return key, value, vtype, children, length


def main():
    readobj, dll, version = sys.argv[1:4]
    major, minor, patch = (int(x) for x in version.split("."))
    key, fixed, _, children, _ = parse(resource_bytes(readobj, dll))
    assert key == "VS_VERSION_INFO", key
    (sig, _, file_ms, file_ls, prod_ms, prod_ls, _, _, _, file_type, _, _, _) = \
        struct.unpack("<13I", fixed)
    assert sig == 0xFEEF04BD, hex(sig)
    want_ms, want_ls = (major << 16) | minor, patch << 16
    assert (file_ms, file_ls) == (want_ms, want_ls), f"FILEVERSION {file_ms:#x} {file_ls:#x}"
    assert (prod_ms, prod_ls) == (want_ms, want_ls), f"PRODUCTVERSION {prod_ms:#x} {prod_ls:#x}"
    assert file_type == 2, f"FILETYPE {file_type}, not a DLL"

    strings = {}
    for c in children:
        if c[0] == "StringFileInfo":
            for table in c[3]:
                for s in table[3]:
                    strings[s[0]] = s[1].decode("utf-16-le").rstrip("\0")
    for name in ("FileVersion", "ProductVersion"):
        assert strings.get(name) == version, f"{name} {strings.get(name)!r}, expected {version}"
    assert strings.get("ProductName") == "ZavAPI", strings.get("ProductName")
    assert strings.get("OriginalFilename") == "ZavAPI.dll", strings.get("OriginalFilename")
    assert strings.get("FileDescription"), "no FileDescription"
    print(f"{dll}: VERSIONINFO {version}: " + ", ".join(f"{k}={v!r}" for k, v in sorted(strings.items())))


if __name__ == "__main__":
    main()
