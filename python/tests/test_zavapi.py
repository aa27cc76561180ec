"""The Python package against the C header (layout, macros) and against
zavsim (reads byte-identical to the disk, cancel, abandoned iterators, the
library's own results for calls out of order), and how it finds, or fails
to find, the library."""
import ctypes
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import textwrap

import pytest

import zavapi

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_ROOT = os.path.dirname(HERE)
INCLUDE_DIRS = [d for d in os.environ.get("ZAVAPI_INCLUDE", "").split(os.pathsep) if d]


def header_text():
    for d in INCLUDE_DIRS:
        path = os.path.join(d, "ZavAPI.h")
        if os.path.isfile(path):
            with open(path) as f:
                return f.read()
    pytest.fail(f"no ZavAPI.h in ZAVAPI_INCLUDE={INCLUDE_DIRS}")


def run_python(code, env_update=None, env_remove=(), cwd=None):
    """CODE in a fresh interpreter (a fresh library), its last stdout line as JSON."""
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
    for k in env_remove:
        env.pop(k, None)
    env.update(env_update or {})
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, cwd=cwd,
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


# --- the records and macros agree with the C header --------------------------------

LAYOUT_FIELDS = {
    "ZavInfo": ["szZavText1", "szZavText2", "szSourceText1", "szSourceText2"],
    "ZavDataBlock": ["qwLba", "qwCount", "dwSectorSize", "bStatus", "bData", "reserved"],
}


def test_records_have_the_header_layout(tmp_path):
    lines = []
    for record, fields in LAYOUT_FIELDS.items():
        lines.append(f'printf("{record} size %zu align %zu\\n", sizeof({record}), _Alignof({record}));')
        for field in fields:
            lines.append(f'printf("{record}.{field} %zu %zu\\n", offsetof({record}, {field}), '
                         f'sizeof((({record}*)0)->{field}));')
    source = tmp_path / "layout.c"
    source.write_text("#include <stddef.h>\n#include <stdio.h>\n#include \"ZavAPI.h\"\n"
                      "int main(void) {\n" + "\n".join(lines) + "\nreturn 0;\n}\n")
    exe = tmp_path / "layout"
    subprocess.run(["cc", "-std=c11", *[f"-I{d}" for d in INCLUDE_DIRS], str(source), "-o", str(exe)],
                   check=True, timeout=60)
    c_layout = {}
    for line in subprocess.run([str(exe)], check=True, capture_output=True, text=True).stdout.splitlines():
        name, *numbers = line.replace("size ", "").replace("align ", "").split()
        c_layout[name] = tuple(int(n) for n in numbers)
    for record, fields in LAYOUT_FIELDS.items():
        cls = getattr(zavapi, record)
        assert (ctypes.sizeof(cls), ctypes.alignment(cls)) == c_layout[record], record
        for field in fields:
            desc = getattr(cls, field)
            assert (desc.offset, desc.size) == c_layout[f"{record}.{field}"], f"{record}.{field}"


def test_every_macro_of_the_header_has_its_constant():
    macros = dict(re.findall(r"^#define ZAV_(\w+) (\S+)", header_text(), re.M))
    assert macros, "no ZAV_ macro found in the header"
    for name, value in macros.items():
        number = int(value.rstrip("uU"), 0)  # every ZAV_ macro is one integer literal
        assert getattr(zavapi, name, None) == number, f"zavapi.{name} != ZAV_{name} ({value})"


def test_every_export_has_its_prototype():
    lib = zavapi.load()
    declared = set(re.findall(r"^ZAVAPI_EXPORT [^(]*?\b(\w+)\(", header_text(), re.M))
    assert declared == set(zavapi._PROTOTYPES), declared ^ set(zavapi._PROTOTYPES)
    assert lib.GetFirstBlock.restype is ctypes.POINTER(zavapi.ZavDataBlock)
    assert lib.AccessData.argtypes[2] is ctypes.c_int64


# --- against the simulated unit ---------------------------------------------------

def read_all(link, **kw):
    got = bytearray()
    next_lba = kw.get("lba", 0)
    for block in link.read(timeout=30, **kw):
        assert block.lba == next_lba and block.sector_size == 512
        assert isinstance(block.data, memoryview) and len(block.data) == block.count * 512
        got += block.data
        next_lba += block.count
    return bytes(got)


def test_read_is_byte_identical_to_the_disk(unit, disk):
    with zavapi.Link() as link:
        units = link.units()
        assert units[0].szZavText1 == b"PY-UNIT"
        assert read_all(link, unit=0, lba=0, count=16384) == disk[:16384 * 512]
        # A second range on the same link, not from the start.
        assert read_all(link, unit=0, lba=100001, count=777) == disk[100001 * 512:(100001 + 777) * 512]
        assert link.status == zavapi.STATUS_OK


def test_block_data_is_a_view_of_library_memory(unit, disk):
    with zavapi.Link() as link:
        blocks = link.read(unit=0, lba=0, count=256, timeout=30)
        block = next(blocks)
        record = link.library.GetFirstBlock().contents
        # The same bytes, at the library's address: no copy.
        view_address = ctypes.addressof(ctypes.c_uint8.from_buffer(block.data))
        assert view_address == ctypes.addressof(record.bData)
        assert bytes(block.data[:512]) == disk[:512]
        next(blocks)
        with pytest.raises(ValueError):
            block.data[0]  # released when the next block was asked for
        for _ in blocks:
            pass


def test_cancel_ends_the_read_without_error(unit, disk):
    with zavapi.Link() as link:
        got = 0
        for block in link.read(unit=0, lba=0, count=len(disk) // 512, timeout=30):
            assert bytes(block.data) == disk[block.lba * 512:(block.lba + block.count) * 512]
            got += block.count
            if got >= 1024 and link.status == zavapi.STATUS_ACTIVE:
                link.cancel()
        assert link.status == zavapi.STATUS_CANCELLED
        assert 1024 <= got < len(disk) // 512
        # The link serves the next read.
        assert read_all(link, unit=0, lba=5, count=300) == disk[5 * 512:305 * 512]


def test_leaving_the_loop_cancels_the_read(unit, disk):
    with zavapi.Link() as link:
        for block in link.read(unit=0, lba=0, count=len(disk) // 512, timeout=30):
            break
        assert link.status == zavapi.STATUS_CANCELLED
        assert read_all(link, unit=0, lba=0, count=128) == disk[:128 * 512]


def test_a_unit_that_is_not_listed_raises_the_library_result(unit):
    with zavapi.Link() as link:
        with pytest.raises(zavapi.ZavError) as e:
            link.read(unit=7, count=1)
        assert e.value.code == 0


def test_closing_with_a_read_running_cancels_it(unit, disk):
    link = zavapi.Link().open()
    blocks = link.read(unit=0, lba=0, count=len(disk) // 512, timeout=30)
    next(blocks)
    link.close()
    assert link.status == zavapi.STATUS_CANCELLED


def test_calls_out_of_order_return_the_library_results():
    got = run_python("""
        import json, zavapi
        lib = zavapi.load()
        r = {}
        r["status"] = lib.GetStatus()
        r["wait"] = lib.WaitForStatusChange(5000)      # no link: at once
        r["refresh"] = lib.RefreshAvailableZAVs()
        r["cancel"] = lib.CancelCurrentOperation()
        r["access"] = lib.AccessData(1, 0, 0, 8, 0, 0, 512, None)
        r["units"] = lib.GetNumberOfZAVs()
        info = zavapi.ZavInfo()
        r["info"] = lib.GetZavInfo(0, info)
        r["info_big"] = lib.GetZavInfo(0xFFFFFFFF, info)
        r["connect"] = lib.ConnectToZAV(0)
        r["first"] = bool(lib.GetFirstBlock())
        r["blocks"] = lib.GetNumberOfBlocks()
        lib.RemoveFirstBlock(); lib.RemoveAllBlocks(); lib.Close(); lib.Close()
        link = zavapi.Link()
        try:
            link.cancel()
        except zavapi.ZavError as e:
            r["link_cancel"] = e.code
        r["after"] = lib.GetStatus()
        print(json.dumps(r))
    """)
    assert got["status"] == 0 and got["wait"] == 0 and got["after"] == 0
    for key in ("refresh", "cancel", "access", "link_cancel"):
        assert 10000 <= got[key] <= 11999, f"{key}: {got[key]} is no Windows Sockets error"
    assert got["units"] == 0 and got["info"] == 0 and got["info_big"] == 0 and got["connect"] == 0
    assert got["first"] is False and got["blocks"] == 0


# --- finding the library ------------------------------------------------------------

def test_library_named_by_environment_variable():
    path, where = zavapi.library_path()
    assert where == "ZAVAPI_LIBRARY" and path == os.environ["ZAVAPI_LIBRARY"]


def copy_package(dest):
    shutil.copytree(os.path.join(PACKAGE_ROOT, "zavapi"), os.path.join(dest, "zavapi"),
                    ignore=shutil.ignore_patterns("__pycache__"))


def test_library_beside_the_package(tmp_path):
    copy_package(tmp_path)
    shutil.copy(os.environ["ZAVAPI_LIBRARY"], tmp_path / "zavapi" / "libZavAPI.so.0")
    got = run_python("""
        import json, zavapi
        path, where = zavapi.library_path()
        print(json.dumps([path, where, zavapi.load().GetStatus()]))
    """, env_remove=["ZAVAPI_LIBRARY", "PYTHONPATH"], cwd=tmp_path)
    assert got == [str(tmp_path / "zavapi" / "libZavAPI.so.0"), "beside the package", 0]


def test_library_by_the_system_search(tmp_path):
    copy_package(tmp_path)
    libdir = tmp_path / "lib"
    libdir.mkdir()
    shutil.copy(os.environ["ZAVAPI_LIBRARY"], libdir / "libZavAPI.so.0")
    got = run_python("""
        import json, zavapi
        path, where = zavapi.library_path()
        print(json.dumps([where, zavapi.load().GetStatus()]))
    """, env_update={"LD_LIBRARY_PATH": str(libdir)}, env_remove=["ZAVAPI_LIBRARY", "PYTHONPATH"], cwd=tmp_path)
    assert got == ["the system's search", 0]


def elf_header(bits, machine):
    head = bytearray(64)
    head[:4] = b"\x7fELF"
    head[4] = 1 if bits == 32 else 2
    head[5] = 1
    struct.pack_into("<HH", head, 16, 3, machine)
    return bytes(head)


def pe_header(machine):
    head = bytearray(256)
    head[:2] = b"MZ"
    struct.pack_into("<I", head, 0x3C, 0x80)
    head[0x80:0x84] = b"PE\0\0"
    struct.pack_into("<H", head, 0x84, machine)
    return bytes(head)


@pytest.mark.parametrize("name,content,message", [
    ("missing", None, "not found"),
    ("i386.so", elf_header(32, 3), "32-bit"),
    ("aarch64.so", elf_header(64, 183), "ELF machine 183"),
    ("ZavAPI.dll", pe_header(0x8664), "Windows DLL"),
    ("empty.so", b"", "could not be loaded"),
])
def test_a_library_that_cannot_serve_gives_a_clear_error(tmp_path, name, content, message):
    path = tmp_path / name
    if content is not None:
        path.write_bytes(content)
    with pytest.raises(zavapi.LibraryError) as e:
        zavapi.load(str(path))
    assert message in str(e.value)
    if content is None:
        assert isinstance(e.value, zavapi.LibraryNotFound)
    elif message != "could not be loaded":
        assert isinstance(e.value, zavapi.WrongArchitecture)


def test_the_readme_example_runs(unit, disk, tmp_path):
    with open(os.path.join(PACKAGE_ROOT, "..", "README.md"), encoding="utf-8") as f:
        example = re.search(r"^```python\n(.*?)^```", f.read(), re.S | re.M).group(1)
    r = subprocess.run([sys.executable, "-c", example], cwd=tmp_path, capture_output=True, text=True,
                       timeout=60, env=dict(os.environ, PYTHONPATH=PACKAGE_ROOT))
    assert r.returncode == 0, r.stderr
    assert "PY-UNIT" in r.stdout
    assert (tmp_path / "disk.img").read_bytes() == disk[:2048 * 512]
