"""ZavAPI for Python: the library's fourteen exports through ctypes, and a
small Link that opens, reads and always closes.

    import zavapi

    with zavapi.Link() as link:
        for block in link.read(unit=0, lba=0, count=2048):
            image.write(block.data)        # a memoryview over the library's block

The library is looked for in this order: the file named by the environment
variable ZAVAPI_LIBRARY; ZavAPI.dll or libZavAPI.so.0 beside this package
(in its folder or the one above); the system's search (PATH, the loader's
path). Nothing is loaded until it is first needed.

The library prints its diagnostic lines on the process's standard output.
"""
import ctypes
import ctypes.util
import os
import platform
import struct
import sys
import threading
import time
from ctypes import POINTER, Structure, c_char, c_int32, c_int64, c_uint8, c_uint16, c_uint32

__all__ = [
    "ZavInfo", "ZavDataBlock", "Block", "Link",
    "ZavError", "LibraryError", "LibraryNotFound", "WrongArchitecture",
    "load", "library_path",
    "STATUS_OK", "STATUS_CANCELLED", "STATUS_ACTIVE", "STATUS_NO_DATA",
    "RESULT_BAD_SECTOR_SIZE", "RESULT_BAD_COUNT", "ACCESS_WRITE", "ACCESS_SUMMARY_MAP",
]

# The header's status, result and access-kind macros, without the ZAV_ prefix.
STATUS_OK = 0
STATUS_CANCELLED = 3
STATUS_ACTIVE = 4
STATUS_NO_DATA = 0x10001  # a read ended with none of its sectors though the unit reported success
RESULT_BAD_SECTOR_SIZE = 12
RESULT_BAD_COUNT = 87
ACCESS_WRITE = 3
ACCESS_SUMMARY_MAP = 6

ACCESS_READ = 1  # the access kind of a read in the library's examples; units pass others through


class ZavInfo(Structure):
    """A unit's 632-byte announcement, as GetZavInfo copies it out. The texts
    read as bytes up to their terminator; bytes(info) gives all 632."""
    _fields_ = [
        ("szZavText1", c_char * 17),
        ("szZavText2", c_char * 33),
        ("szSourceText1", c_char * 41),
        ("szSourceText2", c_char * 541),  # text, then unit-defined bytes
    ]


class ZavDataBlock(Structure):
    """One block of the library's queue (65688 bytes), read in place."""
    _fields_ = [
        ("qwLba", c_int64),
        ("qwCount", c_int64),
        ("dwSectorSize", c_uint32),
        ("bStatus", c_uint8 * 128),
        ("bData", c_uint8 * 65536),
        ("reserved", c_uint8 * 4),
    ]


class ZavError(Exception):
    """A call of the library that did not succeed; .code is the library's own
    result or status code (a Windows Sockets error number, 12, 87, a unit's
    result code, 3 for a cancelled operation, ...)."""

    def __init__(self, code, what):
        super().__init__(f"{what}: {code}")
        self.code = code
        self.what = what


class LibraryError(OSError):
    """The library could not be loaded."""


class LibraryNotFound(LibraryError):
    """No library where it was looked for."""


class WrongArchitecture(LibraryError):
    """The library file is for another system or processor than this Python."""


# name: (result type, argument types), exactly as ZavAPI.h declares them.
_PROTOTYPES = {
    "Open": (c_int32, []),
    "Close": (None, []),
    "GetStatus": (c_uint32, []),
    "WaitForStatusChange": (c_uint32, [c_uint16]),
    "RefreshAvailableZAVs": (c_uint32, []),
    "GetNumberOfZAVs": (c_int64, []),
    "GetZavInfo": (c_int32, [c_uint32, POINTER(ZavInfo)]),
    "ConnectToZAV": (c_int32, [c_uint32]),
    "AccessData": (c_uint32, [c_int32, c_uint16, c_int64, c_int64, c_uint16, c_uint8, c_uint16,
                              POINTER(c_uint8)]),
    "CancelCurrentOperation": (c_uint32, []),
    "GetFirstBlock": (POINTER(ZavDataBlock), []),
    "GetNumberOfBlocks": (c_int64, []),
    "RemoveFirstBlock": (None, []),
    "RemoveAllBlocks": (None, []),
}

_WINDOWS = os.name == "nt"
_FILE_NAMES = ["ZavAPI.dll"] if _WINDOWS else ["libZavAPI.so.0", "libZavAPI.so"]
# ELF e_machine and PE machine numbers of the processors Python may run on.
_ELF_MACHINES = {"x86_64": 62, "amd64": 62, "aarch64": 183, "arm64": 183, "i386": 3, "i686": 3}
_PE_MACHINES = {"x86_64": 0x8664, "amd64": 0x8664, "aarch64": 0xAA64, "arm64": 0xAA64,
                "i386": 0x14C, "i686": 0x14C, "x86": 0x14C}

_loaded = {}
_load_lock = threading.Lock()


def library_path():
    """The library file that load() would use, and where it came from."""
    env = os.environ.get("ZAVAPI_LIBRARY")
    if env:
        return env, "ZAVAPI_LIBRARY"
    here = os.path.dirname(os.path.abspath(__file__))
    for folder in (here, os.path.dirname(here)):
        for name in _FILE_NAMES:
            candidate = os.path.join(folder, name)
            if os.path.isfile(candidate):
                return candidate, "beside the package"
    return ctypes.util.find_library("ZavAPI") or _FILE_NAMES[0], "the system's search"


def _check_architecture(path):
    """Tells a library for another system or processor apart from a missing
    one before the loader gives its terse message."""
    try:
        with open(path, "rb") as f:
            head = f.read(4096)
    except OSError:
        return
    machine = platform.machine().lower()
    bits = struct.calcsize("P") * 8
    if head[:4] == b"\x7fELF" and len(head) >= 20:
        if _WINDOWS:
            raise WrongArchitecture(f"{path} is a Linux library; this Python runs on Windows and needs ZavAPI.dll")
        file_bits = {1: 32, 2: 64}.get(head[4])
        file_machine = struct.unpack_from("<H", head, 18)[0]
        want = _ELF_MACHINES.get(machine)
        if file_bits != bits or (want is not None and file_machine != want):
            raise WrongArchitecture(
                f"{path} is a {file_bits}-bit library for ELF machine {file_machine}; "
                f"this Python is {bits}-bit on {machine}")
    elif head[:2] == b"MZ" and len(head) >= 64:
        offset = struct.unpack_from("<I", head, 0x3C)[0]
        if not _WINDOWS:
            raise WrongArchitecture(f"{path} is a Windows DLL; this Python runs on {sys.platform} "
                                    f"and needs libZavAPI.so")
        if offset + 6 <= len(head) and head[offset:offset + 4] == b"PE\0\0":
            file_machine = struct.unpack_from("<H", head, offset + 4)[0]
            want = _PE_MACHINES.get(machine)
            if want is not None and file_machine != want:
                raise WrongArchitecture(f"{path} is a DLL for machine {file_machine:#x}; "
                                        f"this Python is {bits}-bit on {machine}")


def load(path=None):
    """The library with every export's argument and result types set. Loaded
    once per file; raises LibraryNotFound or WrongArchitecture."""
    where = "the caller"
    if path is None:
        path, where = library_path()
    with _load_lock:
        lib = _loaded.get(path)
        if lib is not None:
            return lib
        is_file = os.path.sep in path or (os.path.altsep and os.path.altsep in path)
        if is_file and not os.path.isfile(path):
            raise LibraryNotFound(f"ZavAPI library not found: {path} (from {where})")
        if is_file:
            _check_architecture(path)
        try:
            lib = ctypes.CDLL(path)
        except OSError as e:
            if not is_file:
                raise LibraryNotFound(
                    f"ZavAPI library not found: set ZAVAPI_LIBRARY to its file, put "
                    f"{' or '.join(_FILE_NAMES)} beside the package, or install it ({e})") from e
            raise LibraryError(f"ZavAPI library {path} could not be loaded: {e}") from e
        for name, (restype, argtypes) in _PROTOTYPES.items():
            try:
                fn = getattr(lib, name)
            except AttributeError as e:
                raise LibraryError(f"{path} has no export {name}: not a ZavAPI library") from e
            fn.restype = restype
            fn.argtypes = argtypes
        _loaded[path] = lib
        return lib


class Block:
    """One block of a read: .lba, .count, .sector_size, .status (the status
    bytes of its first units, as bytes) and .data, a memoryview over the
    library's memory without a copy, valid until the next block is asked for
    (then released: using it raises ValueError)."""

    __slots__ = ("lba", "count", "sector_size", "status", "data", "_raw")

    def __init__(self, record):
        self.lba = record.qwLba
        self.count = record.qwCount
        self.sector_size = record.dwSectorSize
        size = max(0, min(self.count * self.sector_size, len(record.bData)))
        self.status = bytes(record.bStatus[:max(0, min(self.count, 128))]) if self.sector_size != 1 else b""
        self._raw = memoryview((c_uint8 * size).from_address(ctypes.addressof(record.bData)))
        self.data = self._raw.cast("B")

    def _release(self):
        for view in (self.data, self._raw):
            try:
                view.release()
            except BufferError:
                pass  # a view the host made from it still holds it


class Link:
    """The library's one link, opened on entry and always closed on exit.

    One operation at a time, as the library asks; a Link that leaves a
    read of its own still running (abandoned iterator, exception) cancels it
    before it closes."""

    def __init__(self, library=None, poll_ms=100):
        self._lib = load(library)
        self._poll_ms = poll_ms
        self._open = False
        self._cancel_requested = False
        self._running = False

    @property
    def library(self):
        """The loaded library, for the exports Link does not wrap."""
        return self._lib

    def open(self):
        rc = self._lib.Open()
        if rc != 1:
            raise ZavError(rc, "Open")
        self._open = True
        return self

    def close(self):
        if self._running and self._lib.GetStatus() == STATUS_ACTIVE:
            self._lib.CancelCurrentOperation()
        self._running = False
        if self._open:
            self._open = False
            self._lib.Close()

    def __enter__(self):
        return self.open()

    def __exit__(self, *exc):
        self.close()
        return False

    @property
    def status(self):
        return self._lib.GetStatus()

    def units(self, wait=1.5, want=1):
        """The listed units' announcements, waiting up to WAIT seconds for at
        least WANT of them."""
        deadline = time.monotonic() + wait
        while self._lib.GetNumberOfZAVs() < want and time.monotonic() < deadline:
            self._lib.WaitForStatusChange(25)  # no operation yet: a plain 25 ms wait
        infos = []
        for i in range(self._lib.GetNumberOfZAVs()):
            info = ZavInfo()
            if self._lib.GetZavInfo(i, ctypes.byref(info)) == 1:
                infos.append(info)
        return infos

    def connect(self, unit, wait=5.0):
        """Connects to unit index UNIT, waiting up to WAIT seconds for it to
        announce itself."""
        self.units(wait=wait, want=unit + 1)
        rc = self._lib.ConnectToZAV(unit)
        if rc != 1:
            raise ZavError(rc, f"ConnectToZAV({unit}): no such unit listed")

    def cancel(self):
        """Cancels the running operation; a read of this Link then ends
        without an exception after the blocks already queued."""
        self._cancel_requested = True
        rc = self._lib.CancelCurrentOperation()
        if rc != 0:
            self._cancel_requested = False
            raise ZavError(rc, "CancelCurrentOperation")

    def read(self, unit=0, lba=0, count=1, sector_size=512, access=ACCESS_READ, timeout=None):
        """Starts a read of COUNT units from LBA on unit index UNIT and returns
        an iterator over its Blocks in order. The iterator raises ZavError with
        the operation's result when it ends with one other than 0 (or with 3
        from a cancel that this Link did not ask for); after TIMEOUT seconds
        it cancels the read and raises ZavError with code 4. Blocks left in
        the queue by earlier operations are dropped first."""
        self.connect(unit)
        self._lib.RemoveAllBlocks()
        rc = self._lib.AccessData(access, 0, lba, count, 0, 0, sector_size, None)
        if rc != 0:
            raise ZavError(rc, "AccessData")
        self._cancel_requested = False
        self._running = True
        return self._blocks(None if timeout is None else time.monotonic() + timeout)

    def _blocks(self, deadline):
        lib = self._lib
        block = None
        finished = False
        try:
            while True:
                # The status first: the blocks that close before the end are queued by then.
                status = lib.WaitForStatusChange(self._poll_ms)
                while True:
                    record = lib.GetFirstBlock()
                    if not record:
                        break
                    block = Block(record.contents)
                    yield block
                    block._release()
                    block = None
                    lib.RemoveFirstBlock()
                if status != STATUS_ACTIVE:
                    break
                if deadline is not None and time.monotonic() > deadline:
                    lib.CancelCurrentOperation()
                    finished = True
                    raise ZavError(STATUS_ACTIVE, "read did not end in time; cancelled")
            finished = True
            if status == STATUS_OK or (status == STATUS_CANCELLED and self._cancel_requested):
                return
            raise ZavError(status, "read ended with result")
        finally:
            if block is not None:
                block._release()
            if not finished and lib.GetStatus() == STATUS_ACTIVE:
                lib.CancelCurrentOperation()  # the host left the loop: end the read it no longer takes
            self._running = False
