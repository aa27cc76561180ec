"""The Python package against the C headers (layout, macros, version, the
texts of the codes) and against zavsim (reads byte-identical to the disk,
cancel, abandoned iterators, one Link and one read at a time, the library's
own results for calls out of order), its arguments checked before any call,
and how it finds, or fails to find, the library."""
import ctypes
import importlib.metadata
import inspect
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import textwrap

import pytest

import zavapi

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_ROOT = os.path.dirname(HERE)  # python/ of the source tree
# The folder that holds the package under test: the source tree's, or the
# installed one's (site-packages).
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(zavapi.__file__)))
INSTALLED = os.environ.get("ZAVAPI_TEST_INSTALLED") == "1"
INCLUDE_DIRS = [d for d in os.environ.get("ZAVAPI_INCLUDE", "").split(os.pathsep) if d]


def header_text(name="ZavAPI.h"):
    for d in INCLUDE_DIRS:
        path = os.path.join(d, name)
        if os.path.isfile(path):
            with open(path) as f:
                return f.read()
    pytest.fail(f"no {name} in ZAVAPI_INCLUDE={INCLUDE_DIRS}")


def python_env(**extra):
    """The environment in which a fresh interpreter imports the package under test."""
    env = dict(os.environ, **extra)
    if INSTALLED:
        env.pop("PYTHONPATH", None)
    else:
        env["PYTHONPATH"] = SOURCE_ROOT
    return env


def run_python(code, env_update=None, env_remove=(), cwd=None):
    """CODE in a fresh interpreter (a fresh library), its last stdout line as JSON."""
    env = python_env()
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


def test_version_is_the_headers():
    version = re.search(r'^#define ZAVAPI_VERSION_STRING "(.*)"$', header_text("ZavAPI_version.h"), re.M).group(1)
    assert zavapi.__version__ == version
    if INSTALLED:
        assert importlib.metadata.version("zavapi") == version


def test_the_installed_package_is_the_one_under_test():
    if not INSTALLED:
        pytest.skip("testing the source tree's package")
    here = os.path.abspath(zavapi.__file__)
    assert not here.startswith(SOURCE_ROOT + os.sep), here
    assert here.startswith(os.path.abspath(sys.prefix) + os.sep), (here, sys.prefix)
    assert os.path.isfile(os.path.join(os.path.dirname(here), "py.typed"))


# Codes of the header's table and around it: neighbours, the ends of the
# unit's 16-bit range and of the 32-bit one.
STRERROR_CODES = sorted(set(zavapi._codes._TEXTS) |
                        {1, 2, 5, 11, 13, 86, 88, 0x0100, 0x0108, 10004, 10039, 0xFFFF, 0x10000,
                         0x10002, 0x10003, 0x10004, 0x7FFFFFFF, 0xFFFFFFFF})


@pytest.mark.parametrize("compiler,suffix", [("cc", "c"), ("c++", "cpp")])
def test_strerror_gives_the_headers_texts(tmp_path, compiler, suffix):
    source = tmp_path / f"codes.{suffix}"
    source.write_text(
        '#include <stdio.h>\n#include "ZavAPI.h"\n#include "ZavAPI_strerror.h"\n'
        "static const unsigned long codes[] = {" + ", ".join(f"{c}ul" for c in STRERROR_CODES) + "};\n"
        "int main(void) {\n"
        "    for (size_t i = 0; i < sizeof codes / sizeof codes[0]; ++i)\n"
        '        printf("%lu\\t%s\\n", codes[i], zavapi_strerror((uint32_t)codes[i]));\n'
        "    return 0;\n}\n")
    exe = tmp_path / "codes"
    subprocess.run([compiler, "-Wall", "-Wextra", "-Werror", *[f"-I{d}" for d in INCLUDE_DIRS], str(source),
                    "-o", str(exe)], check=True, timeout=60)
    lines = subprocess.run([str(exe)], check=True, capture_output=True, text=True).stdout.splitlines()
    c_texts = {int(code): text for code, text in (line.split("\t", 1) for line in lines)}
    assert len(c_texts) == len(STRERROR_CODES)
    for code in STRERROR_CODES:
        assert zavapi.strerror(code) == c_texts[code], hex(code)
    # Every code the header names is in the package's table, and the rest fall back.
    assert {c for c, t in c_texts.items() if t not in ("the unit's own result code", "not a code of ZavAPI")} \
        == set(zavapi._codes._TEXTS)


def test_strerror_takes_32_bit_codes_only():
    for code in (-1, 2**32):
        with pytest.raises(ValueError):
            zavapi.strerror(code)
    # Integers only, as read() takes them: before, 3.7 read as 3 ("cancelled").
    for code in (3.7, 3.0, "5", True, None, b"\x03"):
        with pytest.raises(TypeError, match="integer"):
            zavapi.strerror(code)
    assert str(zavapi.ZavError(10038, "AccessData")) == "AccessData: 10038 (the link is not open)"


def public_callables():
    for name in zavapi.__all__:
        obj = getattr(zavapi, name)
        if inspect.isfunction(obj):
            yield name, obj
        elif inspect.isclass(obj) and obj.__module__ == "zavapi":
            for attr, member in vars(obj).items():
                if attr.startswith("_") and attr not in ("__init__", "__next__", "__enter__"):
                    continue
                if isinstance(member, property):
                    yield f"{name}.{attr}", member.fget
                elif inspect.isfunction(member):
                    yield f"{name}.{attr}", member


def test_every_public_function_has_type_hints_and_a_docstring():
    checked = dict(public_callables())
    assert {"Link.open", "Link.close", "Link.status", "Link.read", "Read.close", "strerror"} <= set(checked)
    for name, fn in checked.items():
        signature = inspect.signature(fn)
        missing = [p.name for p in signature.parameters.values()
                   if p.name not in ("self", "cls") and p.annotation is inspect.Parameter.empty]
        assert not missing, f"{name}: parameters without a type: {missing}"
        assert signature.return_annotation is not inspect.Signature.empty, f"{name}: no return type"
        if not name.endswith(("__init__", "__next__", "__enter__")):
            assert inspect.getdoc(fn), f"{name} has no docstring"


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
            link.read(unit=7, count=1, timeout=5)
        assert e.value.code == 0
        # It says what failed, not the text of a 0 that is no status ("success").
        assert "success" not in str(e.value) and "no unit 7 listed" in str(e.value), str(e.value)
        assert "1 listed" in str(e.value)


def test_a_read_past_its_timeout_reports_the_status_it_left(unit, disk):
    with zavapi.Link() as link:
        with pytest.raises(zavapi.ReadTimeout) as e:
            for _ in link.read(unit=0, lba=0, count=len(disk) // 512, timeout=0.2):
                pass
        # Before, code 4 ("an operation is running") while the status was already 3.
        assert e.value.code == link.status == zavapi.STATUS_CANCELLED
        assert isinstance(e.value, zavapi.ZavError) and e.value.timeout == 0.2
        assert "0.2 s" in str(e.value) and "running" not in str(e.value), str(e.value)
        assert read_all(link, unit=0, lba=0, count=64) == disk[:64 * 512]


@pytest.mark.parametrize("host_log", ["unset", "file"])
def test_a_failed_open_names_the_bind_error(tmp_path, host_log):
    # Every port of the library's range taken (this namespace is the test's own).
    held = []
    try:
        for port in range(52295, 52396):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("0.0.0.0", port))
            held.append(s)
        env = {"ZAVAPI_LOG": str(tmp_path / "host.log")} if host_log == "file" else {}
        got = run_python("""
            import json, os, zavapi
            try:
                zavapi.Link().open()
                r = ["opened"]
            except zavapi.ZavError as e:
                r = [e.code, str(e)]
            print(json.dumps(r + [os.environ.get("ZAVAPI_LOG")]))
        """, env_update=env, env_remove=["ZAVAPI_LOG"])
    finally:
        for s in held:
            s.close()
    # Before: "Open: -1 (not a code of ZavAPI)", the reason only in the log.
    assert got[0] == -1
    assert "bind() failed with error 10048" in got[1] and "every local port" in got[1], got[1]
    # The host's setting is as it was.
    assert got[2] == env.get("ZAVAPI_LOG")
    if host_log == "file":
        assert "bind() failed with error 10048" in (tmp_path / "host.log").read_text()


def test_another_path_to_the_same_library_is_the_same_link(unit, disk, tmp_path):
    # The soname chain: a second name of the same file.
    other = tmp_path / "libZavAPI-other-name.so"
    os.symlink(os.path.realpath(os.environ["ZAVAPI_LIBRARY"]), other)
    with zavapi.Link() as first:
        second = zavapi.Link(library=str(other))
        assert second.library is first.library
        # Before, it opened, and its close took the first one's link down (10038).
        with pytest.raises(zavapi.LinkBusy, match="one link per process"):
            second.open()
        second.close()
        assert read_all(first, unit=0, lba=40, count=100) == disk[40 * 512:140 * 512]


@pytest.mark.parametrize("setting", ["unset", "off", "file"])
def test_the_log_goes_where_ZAVAPI_LOG_says(unit, disk, tmp_path, setting):
    log = tmp_path / "zavapi.log"
    env = {"unset": {}, "off": {"ZAVAPI_LOG": "off"}, "file": {"ZAVAPI_LOG": str(log)}}[setting]
    code = """
        import json, zavapi
        with zavapi.Link() as link:
            n = sum(len(b.data) for b in link.read(unit=0, lba=0, count=300, timeout=30))
        print(json.dumps(n))
    """
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env={**python_env(), **env},
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    *lines, last = r.stdout.splitlines()
    assert json.loads(last) == 300 * 512
    printed = "\n".join(lines)
    if setting == "unset":
        assert "Opening Completed" in printed and "Operation is completed. Error: 0" in printed
    else:
        assert printed.strip() == "", printed[:300]
    if setting == "file":
        text = log.read_text()
        assert text.startswith("Opening... CZavDataStrm Listening on UDP Port ")
        assert "Operation is completed. Error: 0" in text and text.rstrip().endswith("Closing completed")
    assert r.stderr == ""


def test_write_and_summary_map(unit, disk):
    lba = len(disk) // 512 - 40
    fresh = bytes(range(256)) * 2 * 8  # 8 sectors
    with zavapi.Link() as link:
        try:
            link.write(lba, bytearray(fresh), timeout=30)
            assert read_all(link, unit=0, lba=lba, count=8) == fresh
        finally:
            link.write(lba, disk[lba * 512:(lba + 8) * 512], timeout=30)
        assert read_all(link, unit=0, lba=lba, count=8) == disk[lba * 512:(lba + 8) * 512]
        # A range past the disk's end: the unit's code, in words.
        with pytest.raises(zavapi.ZavError) as e:
            link.write(len(disk) // 512, fresh, timeout=30)
        assert e.value.code == 0x0104 and "outside the disk" in str(e.value)
        assert link.summary_map(timeout=10) is None
        assert link.status == zavapi.STATUS_OK


WRITE_ARGUMENT_CASES = [
    ({"lba": -1}, ValueError, "lba"),
    ({"lba": 2**63 - 1}, ValueError, "beyond"),
    ({"unit": 2**32}, ValueError, "unit"),
    ({"sector_size": 520}, ValueError, "neither 512 nor 1"),
    ({"sector_size": True}, TypeError, "bool"),
    ({"data": b""}, ValueError, "non-empty"),
    ({"data": b"x" * 513}, ValueError, "whole number"),
    ({"data": "text"}, TypeError, "bytes"),
    ({"data": [0] * 512}, TypeError, "bytes"),
    ({"lba": 1.0}, TypeError, "integer"),
    ({"timeout": 0}, ValueError, "timeout"),
    ({"timeout": "5"}, TypeError, "timeout"),
]


@pytest.mark.parametrize("kwargs,error,message", WRITE_ARGUMENT_CASES,
                         ids=[f"{next(iter(c[0]))}-{c[2]}" for c in WRITE_ARGUMENT_CASES])
def test_write_arguments_are_checked_before_any_call(kwargs, error, message):
    link = zavapi.Link()
    real, link._lib = link._lib, NoCalls()
    try:
        args = {"lba": 0, "data": b"\0" * 1024, **kwargs}
        with pytest.raises(error, match=message):
            link.write(**args)
        assert link._lib.calls == []
    finally:
        link._lib = real


HOST_PROGRAM = """
from typing import List
import zavapi


def image(path: str, count: int) -> List[int]:
    lbas: List[int] = []
    with zavapi.Link() as link:
        info: zavapi.ZavInfo = link.units()[0]
        print(info.szZavText1.decode())
        with open(path, "wb") as f:
            for block in link.read(unit=0, lba=0, count=count, timeout=30.0):
                f.write(block.data)
                lbas.append(block.lba)
        link.write(0, b"\\0" * 512, sector_size=512)
        link.summary_map(unit=0)
        try:
            link.read(unit=9)
        except zavapi.ZavError as e:
            print(e.code, zavapi.strerror(e.code))
    return lbas
"""


def test_a_host_that_uses_the_package_is_mypy_strict_clean(tmp_path):
    host = tmp_path / "host.py"
    host.write_text(HOST_PROGRAM)
    # mypy of Debian (scripts/install_deps.sh), checking against the package under test.
    r = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                        "--cache-dir", str(tmp_path / "cache"), str(host)],
                       env=dict(python_env(), MYPYPATH="" if INSTALLED else SOURCE_ROOT),
                       capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert "No module named mypy" not in r.stderr, "mypy is not installed (scripts/install_deps.sh)"
    assert r.returncode == 0, r.stdout + r.stderr
    # The check can fail: a host that misuses write is caught.
    host.write_text(HOST_PROGRAM + "\nzavapi.Link().write('0', 'text')\n")
    r = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                        "--cache-dir", str(tmp_path / "cache"), str(host)],
                       env=dict(python_env(), MYPYPATH="" if INSTALLED else SOURCE_ROOT),
                       capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert r.returncode != 0 and "write" in r.stdout, r.stdout


def test_closing_with_a_read_running_cancels_it(unit, disk):
    link = zavapi.Link().open()
    blocks = link.read(unit=0, lba=0, count=len(disk) // 512, timeout=30)
    next(blocks)
    link.close()
    assert link.status == zavapi.STATUS_CANCELLED
    # The read says so once, and takes nothing of a later link's blocks.
    with pytest.raises(zavapi.ZavError) as e:
        next(blocks)
    assert e.value.code == zavapi.STATUS_CANCELLED and "closed" in str(e.value)
    with zavapi.Link() as again:
        assert read_all(again, unit=0, lba=9, count=64) == disk[9 * 512:73 * 512]
    assert list(blocks) == []


def test_a_second_link_is_refused_and_the_first_reads_on(unit, disk):
    with zavapi.Link() as outer:
        with pytest.raises(zavapi.LinkBusy, match="one link per process"):
            with zavapi.Link():
                pytest.fail("a second Link opened")
        with pytest.raises(zavapi.LinkBusy, match="already open"):
            outer.open()
        # Before, the inner Link's close took the outer's link down (10038).
        assert read_all(outer, unit=0, lba=3000, count=2000) == disk[3000 * 512:5000 * 512]
    with zavapi.Link() as after:
        assert read_all(after, unit=0, lba=0, count=16) == disk[:16 * 512]


def test_a_second_read_while_one_runs_is_refused(unit, disk):
    with zavapi.Link() as link:
        first = link.read(unit=0, lba=0, count=len(disk) // 512, timeout=30)
        block = next(first)
        assert bytes(block.data) == disk[:block.count * 512]
        with pytest.raises(zavapi.LinkBusy, match="still running"):
            link.read(unit=0, lba=0, count=8)
        # The first goes on untouched.
        block = next(first)
        assert bytes(block.data) == disk[block.lba * 512:(block.lba + block.count) * 512]
        first.close()
        assert link.status == zavapi.STATUS_CANCELLED
        with link.read(unit=0, lba=77, count=100, timeout=30) as second:
            got = b"".join(bytes(b.data) for b in second)
        assert got == disk[77 * 512:177 * 512]


def test_a_read_dropped_unstarted_is_cancelled(unit, disk):
    with zavapi.Link() as link:
        link.read(unit=0, lba=0, count=len(disk) // 512, timeout=30)  # never iterated
        assert link.status == zavapi.STATUS_CANCELLED
        assert read_all(link, unit=0, lba=1, count=5) == disk[512:6 * 512]


class NoCalls:
    """Stands in for the library: records every export looked up."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        self.calls.append(name)
        raise AssertionError(f"{name} was called")


# (arguments of read, exception, part of its message). Before, ctypes cut
# 2**70 to 0 and the read "succeeded" with nothing.
READ_ARGUMENT_CASES = [
    ({"count": 2**70}, ValueError, "count"),
    ({"count": 2**63}, ValueError, "count"),
    ({"count": -1}, ValueError, "count"),
    ({"lba": -1}, ValueError, "lba"),
    ({"lba": 2**63}, ValueError, "lba"),
    ({"lba": 2**63 - 10, "count": 11}, ValueError, "beyond"),
    ({"unit": 2**32}, ValueError, "unit"),
    ({"unit": -1}, ValueError, "unit"),
    ({"sector_size": 0}, ValueError, "sector_size"),
    ({"sector_size": 65536}, ValueError, "sector_size"),
    ({"sector_size": 520}, ValueError, "power of two"),
    ({"sector_size": 3}, ValueError, "power of two"),
    ({"access": 2**31}, ValueError, "access"),
    ({"access": zavapi.ACCESS_WRITE}, ValueError, "write"),
    ({"access": zavapi.ACCESS_SUMMARY_MAP}, ValueError, "summary map"),
    ({"timeout": 0}, ValueError, "timeout"),
    ({"count": 1.5}, TypeError, "integer"),
    ({"lba": "0"}, TypeError, "integer"),
    ({"sector_size": True}, TypeError, "bool"),
]


@pytest.mark.parametrize("kwargs,error,message", READ_ARGUMENT_CASES, ids=[str(c[0]) for c in READ_ARGUMENT_CASES])
def test_read_arguments_are_checked_before_any_call(kwargs, error, message):
    link = zavapi.Link()
    real, link._lib = link._lib, NoCalls()
    try:
        with pytest.raises(error, match=message):
            link.read(**kwargs)
        if "unit" in kwargs:
            with pytest.raises(error, match=message):
                link.connect(kwargs["unit"])
        assert link._lib.calls == []
    finally:
        link._lib = real


@pytest.mark.parametrize("value", [-1, 65536])
def test_the_poll_interval_fits_the_wait(value):
    with pytest.raises(ValueError, match="poll_ms"):
        zavapi.Link(poll_ms=value)


@pytest.mark.parametrize("sector_size", [1, 512])
def test_every_unit_size_the_unit_serves_reads(unit, disk, sector_size):
    with zavapi.Link() as link:
        lba = 1000 if sector_size == 1 else 20
        count = 3000 if sector_size == 1 else 300
        got = b"".join(bytes(b.data) for b in link.read(unit=0, lba=lba, count=count, sector_size=sector_size,
                                                          timeout=30))
        assert got == disk[lba * sector_size:(lba + count) * sector_size]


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


SONAME = zavapi._FILE_NAMES[0]


def copy_package(dest):
    # The package's own files: a library the archives bundle stays behind.
    shutil.copytree(os.path.join(PACKAGE_ROOT, "zavapi"), os.path.join(dest, "zavapi"),
                    ignore=shutil.ignore_patterns("__pycache__", "*.so*", "*.dll"))


def test_the_soname_is_the_interface_version():
    major, minor, _ = zavapi.__version__.split(".")
    assert SONAME == (f"libZavAPI.so.{major}.{minor}" if major == "0" else f"libZavAPI.so.{major}")
    elf = open(os.environ["ZAVAPI_LIBRARY"], "rb").read()
    # DT_SONAME's text lies in the dynamic string table.
    assert SONAME.encode() + b"\0" in elf


def test_library_beside_the_package(tmp_path):
    copy_package(tmp_path)
    shutil.copy(os.environ["ZAVAPI_LIBRARY"], tmp_path / "zavapi" / SONAME)
    got = run_python("""
        import json, zavapi
        path, where = zavapi.library_path()
        print(json.dumps([path, where, zavapi.load().GetStatus()]))
    """, env_remove=["ZAVAPI_LIBRARY", "PYTHONPATH"], cwd=tmp_path)
    assert got == [str(tmp_path / "zavapi" / SONAME), "beside the package", 0]


@pytest.mark.parametrize("file_name,found", [
    (SONAME, True),
    # Another interface version, or only the name a build links with, is not loaded.
    (re.sub(r"\.(\d+)$", lambda m: f".{int(m.group(1)) + 1}", SONAME), False),
    ("libZavAPI.so", False),
])
def test_library_by_the_system_search(tmp_path, file_name, found):
    copy_package(tmp_path)
    libdir = tmp_path / "lib"
    libdir.mkdir()
    shutil.copy(os.environ["ZAVAPI_LIBRARY"], libdir / file_name)
    got = run_python("""
        import json, zavapi
        path, where = zavapi.library_path()
        try:
            print(json.dumps([where, zavapi.load().GetStatus()]))
        except zavapi.LibraryNotFound as e:
            print(json.dumps([where, str(e)]))
    """, env_update={"LD_LIBRARY_PATH": str(libdir)}, env_remove=["ZAVAPI_LIBRARY", "PYTHONPATH"], cwd=tmp_path)
    assert got[0] == "the system's search"
    if found:
        assert got[1] == 0
    else:
        assert SONAME in got[1] and "not found" in got[1]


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


@pytest.mark.parametrize("readme", ["../README.md", "README.md"])
def test_the_readme_example_runs(unit, disk, tmp_path, readme):
    with open(os.path.join(SOURCE_ROOT, readme), encoding="utf-8") as f:
        example = re.search(r"^```python\n(.*?)^```", f.read(), re.S | re.M).group(1)
    r = subprocess.run([sys.executable, "-c", example], cwd=tmp_path, capture_output=True, text=True,
                       timeout=60, env=python_env())
    assert r.returncode == 0, r.stderr
    assert "PY-UNIT" in r.stdout
    assert (tmp_path / "disk.img").read_bytes() == disk[:2048 * 512]
