"""ZavAPI for Python: the library's fourteen exports through ctypes, and a
small Link that opens, reads and always closes.

    import zavapi

    with zavapi.Link() as link:
        for block in link.read(unit=0, lba=0, count=2048):
            image.write(block.data)        # a memoryview over the library's block

The library is looked for in this order: the file named by the environment
variable ZAVAPI_LIBRARY; ZavAPI.dll or libZavAPI.so.0.2 beside this package
(in its folder or the one above); the system's search (PATH on Windows, the
dynamic loader's path on Linux). Nothing is loaded until it is first needed.

The library holds one link per process: one Link may be open at a time, and
it runs one operation at a time. The library prints its diagnostic lines on
the process's standard output; ZAVAPI_LOG (read at each Open) sends them to
standard error ("stderr"), nowhere ("off") or a file it appends to.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import operator
import os
import platform
import re
import struct
import sys
import tempfile
import threading
import time
import weakref
from ctypes import POINTER, Structure, c_char, c_int32, c_int64, c_uint8, c_uint16, c_uint32
from typing import Any, Dict, Iterator, List, Optional, Tuple, Union

from ._codes import strerror

__version__ = "0.2.0"

__all__ = [
    "__version__",
    "ZavInfo", "ZavDataBlock", "Block", "Link", "Read",
    "ZavError", "LinkBusy", "LibraryError", "LibraryNotFound", "WrongArchitecture",
    "ReadTimeout", "load", "library_path", "strerror",
    "STATUS_OK", "STATUS_CANCELLED", "STATUS_ACTIVE", "STATUS_NO_DATA", "STATUS_INCOMPLETE",
    "STATUS_UNACKNOWLEDGED",
    "RESULT_BAD_SECTOR_SIZE", "RESULT_BAD_COUNT", "ACCESS_READ", "ACCESS_WRITE", "ACCESS_SUMMARY_MAP",
]

# The header's status, result and access-kind macros, without the ZAV_ prefix.
STATUS_OK = 0
STATUS_CANCELLED = 3
STATUS_ACTIVE = 4
STATUS_NO_DATA = 0x10001  # a read ended with none of its sectors though the unit reported success
STATUS_INCOMPLETE = 0x10002  # a read ended with sectors missing the unit would not send when asked again
STATUS_UNACKNOWLEDGED = 0x10003  # a write ended at a chunk the unit acknowledged only as another, sent again and again
RESULT_BAD_SECTOR_SIZE = 12
RESULT_BAD_COUNT = 87
ACCESS_WRITE = 3
ACCESS_SUMMARY_MAP = 6

ACCESS_READ = 1  # the access kind of a read in the library's examples; units pass others through

# The limits of the C types that the exports take.
_INT32 = (-2**31, 2**31 - 1)
_INT64_MAX = 2**63 - 1
_UINT16_MAX = 0xFFFF
_UINT32_MAX = 0xFFFFFFFF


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
    result code, 3 for a cancelled operation, ...), .what the call, and the
    message says what failed: REASON when the code alone does not (a lookup's
    0, Open's -1), else the code's text (zavapi.strerror)."""

    def __init__(self, code: int, what: str, reason: Optional[str] = None) -> None:
        super().__init__(f"{what}: {reason} (result {code})" if reason is not None
                         else f"{what}: {code} ({_describe(code)})")
        self.code = code
        self.what = what


class ReadTimeout(ZavError):
    """An operation that had not ended within its timeout and was cancelled;
    .code is the status the cancel left (3), .timeout the seconds waited."""

    def __init__(self, code: int, what: str, timeout: float) -> None:
        super().__init__(code, f"{what} did not end within {timeout:g} s and was cancelled")
        self.timeout = timeout


class LinkBusy(RuntimeError):
    """Refused at once, before any call of the library: a second Link while
    one is open (the library holds one link per process), or a second read
    while one of the Link's runs (one operation at a time)."""


class LibraryError(OSError):
    """The library could not be loaded."""


class LibraryNotFound(LibraryError):
    """No library where it was looked for."""


class WrongArchitecture(LibraryError):
    """The library file is for another system or processor than this Python."""


def _describe(code: int) -> str:
    try:
        return strerror(code)
    except (TypeError, ValueError):
        return "not a code of ZavAPI"


def _checked(name: str, value: Any, low: int, high: int) -> int:
    """VALUE as an int within [LOW, HIGH]: ctypes would cut a larger one to
    the C type's width without a word."""
    if isinstance(value, bool):
        raise TypeError(f"{name} must be an integer, not bool")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not low <= number <= high:
        raise ValueError(f"{name} {number} is outside {low}..{high}")
    return number


# name: (result type, argument types), exactly as ZavAPI.h declares them.
_PROTOTYPES: Dict[str, Tuple[Any, List[Any]]] = {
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


def _soname() -> str:
    # The interface's version, as the library's soname carries it: major.minor
    # while the major version is 0, the major version from 1.0 on.
    major, minor = __version__.split(".")[:2]
    return f"libZavAPI.so.{major}.{minor}" if major == "0" else f"libZavAPI.so.{major}"


_FILE_NAMES = ["ZavAPI.dll"] if _WINDOWS else [_soname()]
# ELF e_machine and PE machine numbers of the processors Python may run on.
_ELF_MACHINES = {"x86_64": 62, "amd64": 62, "aarch64": 183, "arm64": 183, "i386": 3, "i686": 3}
_PE_MACHINES = {"x86_64": 0x8664, "amd64": 0x8664, "aarch64": 0xAA64, "arm64": 0xAA64,
                "i386": 0x14C, "i686": 0x14C, "x86": 0x14C}

_loaded: Dict[str, ctypes.CDLL] = {}
# The same library by its loader handle, whatever path loaded it: the loader
# maps a file once, and a second path to it (a symlink of the soname chain,
# a hard link) gives the same handle and the same one link.
_by_handle: Dict[int, ctypes.CDLL] = {}
_load_lock = threading.Lock()


def library_path() -> Tuple[str, str]:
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
    if _WINDOWS:
        # Python's DLL search leaves PATH out; find_library looks there.
        return ctypes.util.find_library("ZavAPI") or _FILE_NAMES[0], "the system's search"
    # The loader finds the soname of this interface and no other version.
    return _FILE_NAMES[0], "the system's search"


def _check_architecture(path: str) -> None:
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
                                    f"and needs {_FILE_NAMES[0]}")
        if offset + 6 <= len(head) and head[offset:offset + 4] == b"PE\0\0":
            file_machine = struct.unpack_from("<H", head, offset + 4)[0]
            want = _PE_MACHINES.get(machine)
            if want is not None and file_machine != want:
                raise WrongArchitecture(f"{path} is a DLL for machine {file_machine:#x}; "
                                        f"this Python is {bits}-bit on {machine}")


def load(path: Optional[str] = None) -> ctypes.CDLL:
    """The library with every export's argument and result types set. Loaded
    once per file; raises LibraryNotFound or WrongArchitecture."""
    where = "the caller"
    if path is None:
        path, where = library_path()
    with _load_lock:
        lib = _loaded.get(path)
        if lib is not None:
            return lib
        is_file = os.path.sep in path or bool(os.path.altsep and os.path.altsep in path)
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
        same = _by_handle.get(lib._handle)
        if same is not None:
            _loaded[path] = same
            return same
        for name, (restype, argtypes) in _PROTOTYPES.items():
            try:
                fn = getattr(lib, name)
            except AttributeError as e:
                raise LibraryError(f"{path} has no export {name}: not a ZavAPI library") from e
            fn.restype = restype
            fn.argtypes = argtypes
        _loaded[path] = lib
        _by_handle[lib._handle] = lib
        return lib


_FAILURE = re.compile(r"([A-Za-z]+(?:\(\))? failed with error (\d+))")


def _failure_line(path: str) -> Optional[str]:
    """The last "X() failed with error N" of the library's log file at PATH,
    with the error's text."""
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            f.seek(max(0, f.tell() - 4096))
            text = f.read().decode("latin-1")
    except OSError:
        return None
    found = _FAILURE.findall(text)
    if not found:
        return None
    line, code = found[-1]
    return f"{line}: {_describe(int(code))}"


class Block:
    """One block of a read: .lba, .count, .sector_size, .status (the status
    bytes of its first units, as bytes) and .data, a memoryview over the
    library's memory without a copy, valid until the next block is asked for
    (then released: using it raises ValueError)."""

    __slots__ = ("lba", "count", "sector_size", "status", "data", "_raw")

    lba: int
    count: int
    sector_size: int
    status: bytes
    data: memoryview

    def __init__(self, record: ZavDataBlock) -> None:
        self.lba = record.qwLba
        self.count = record.qwCount
        self.sector_size = record.dwSectorSize
        size = max(0, min(self.count * self.sector_size, len(record.bData)))
        self.status = bytes(record.bStatus[:max(0, min(self.count, 128))]) if self.sector_size != 1 else b""
        self._raw = memoryview((c_uint8 * size).from_address(ctypes.addressof(record.bData)))
        self.data = self._raw.cast("B")

    def _release(self) -> None:
        for view in (self.data, self._raw):
            try:
                view.release()
            except BufferError:
                pass  # a view the host made from it still holds it


# The open Link of each loaded library, by its loader handle: the library has
# one link per process.
_open_links: Dict[int, "Link"] = {}
_open_links_lock = threading.Lock()


class Link:
    """The library's one link, opened on entry and always closed on exit.

    One Link may be open at a time (the library has one link per process):
    opening a second one raises LinkBusy and leaves the first as it was.
    One read at a time, as the library asks; a Link that leaves a read of
    its own still running (an abandoned iterator, an exception) cancels it
    before it closes.

        with zavapi.Link() as link:
            for block in link.read(unit=0, lba=0, count=2048):
                ...
    """

    def __init__(self, library: Optional[str] = None, poll_ms: int = 100) -> None:
        """LIBRARY: the library file (default: as load() finds it). POLL_MS:
        the longest wait for a status change between two looks at the
        block queue during a read (0 to 65535)."""
        self._poll_ms = _checked("poll_ms", poll_ms, 0, _UINT16_MAX)
        self._lib = load(library)
        self._open = False
        # The running read, weakly: a Read the host drops cancels itself.
        self._read_ref: Optional["weakref.ref[Read]"] = None
        self._read_lock = threading.Lock()

    @property
    def library(self) -> ctypes.CDLL:
        """The loaded library, for the exports Link does not wrap."""
        return self._lib

    @property
    def _read(self) -> Optional["Read"]:
        ref = self._read_ref
        return ref() if ref is not None else None

    @property
    def is_open(self) -> bool:
        """Whether this Link has the library's link open."""
        return self._open

    def open(self) -> "Link":
        """Opens the library's link (Open) and returns this Link. Raises
        LinkBusy if this or another Link of the same library is open, and
        ZavError with Open's result (-1) if the link did not come up, naming
        the library's reason (its line, such as "bind() failed with error
        10048", and that error's text)."""
        key = self._lib._handle
        with _open_links_lock:
            holder = _open_links.get(key)
            if holder is self:
                raise LinkBusy("this Link is already open")
            if holder is not None:
                raise LinkBusy("another Link is open: the library has one link per process; "
                               "use that one or close it first")
            rc = self._lib.Open()
            if rc != 1:
                rc = self._reopen_for_the_reason()
            _open_links[key] = self
            self._open = True
        return self

    def _reopen_for_the_reason(self) -> int:
        """After a failed Open: the library names the failing step only in its
        log. A host that sends the log to a file has it there; else the link
        is opened once more with the log in a file of the package's own, and
        the host's setting is put back for the next Open. Returns 1 if that
        Open brought the link up after all (it is opened again with the
        host's setting), else raises ZavError with the reason."""
        setting = os.environ.get("ZAVAPI_LOG")
        reason = None
        if setting and setting not in ("stdout", "stderr", "off") and os.path.isfile(setting):
            reason = _failure_line(setting)
        if reason is None:
            fd, own = tempfile.mkstemp(prefix="zavapi-open.", suffix=".log")
            os.close(fd)
            try:
                os.environ["ZAVAPI_LOG"] = own
                try:
                    rc = self._lib.Open()
                finally:
                    if setting is None:
                        del os.environ["ZAVAPI_LOG"]
                    else:
                        os.environ["ZAVAPI_LOG"] = setting
                if rc == 1:
                    # Up after all (a port came free): again, logging where the host wants.
                    self._lib.Close()
                    if self._lib.Open() == 1:
                        return 1
                reason = _failure_line(own)
            finally:
                try:
                    os.unlink(own)
                except OSError:
                    pass  # Windows: the library holds the file until its next Open
        raise ZavError(-1, "Open", reason or "the link did not come up (the library named no reason)")

    def close(self) -> None:
        """Cancels a read of this Link that still runs, then closes the link
        (Close). Nothing happens for a Link that is not open."""
        read = self._read
        if read is not None:
            read._end(STATUS_CANCELLED, "the Link was closed")
        if not self._open:
            return
        with _open_links_lock:
            self._open = False
            if _open_links.get(self._lib._handle) is self:
                del _open_links[self._lib._handle]
            self._lib.Close()

    def __enter__(self) -> "Link":
        return self.open()

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        # A Link dropped while open must not keep every later one out.
        try:
            self.close()
        except Exception:
            pass

    @property
    def status(self) -> int:
        """The library's status (GetStatus): 4 while an operation runs, else
        the last one's result."""
        return int(self._lib.GetStatus())

    def units(self, wait: float = 1.5, want: int = 1) -> List[ZavInfo]:
        """The listed units' announcements, waiting up to WAIT seconds for at
        least WANT of them."""
        want = _checked("want", want, 0, _UINT32_MAX + 1)
        deadline = time.monotonic() + wait
        while self._lib.GetNumberOfZAVs() < want and time.monotonic() < deadline:
            self._lib.WaitForStatusChange(25)  # no operation yet: a plain 25 ms wait
        infos = []
        for i in range(min(self._lib.GetNumberOfZAVs(), _UINT32_MAX + 1)):
            info = ZavInfo()
            if self._lib.GetZavInfo(i, ctypes.byref(info)) == 1:
                infos.append(info)
        return infos

    def connect(self, unit: int, wait: float = 5.0) -> None:
        """Connects to unit index UNIT, waiting up to WAIT seconds for it to
        announce itself. Raises ZavError (code 0, ConnectToZAV's result) when
        no such unit is listed."""
        unit = _checked("unit", unit, 0, _UINT32_MAX)
        self.units(wait=wait, want=unit + 1)
        rc = self._lib.ConnectToZAV(unit)
        if rc != 1:
            listed = self._lib.GetNumberOfZAVs()
            raise ZavError(rc, f"ConnectToZAV({unit})",
                           f"no unit {unit} listed after {wait:g} s ({listed} listed"
                           + (f": indexes 0 to {listed - 1})" if listed else ")"))

    def cancel(self) -> None:
        """Cancels the running operation (CancelCurrentOperation); a read of
        this Link then ends without an exception after the blocks already
        queued. Raises ZavError with the library's result when the request
        could not be sent."""
        read = self._read
        if read is not None:
            read._cancel_requested = True
        rc = self._lib.CancelCurrentOperation()
        if rc != 0:
            if read is not None:
                read._cancel_requested = False
            raise ZavError(rc, "CancelCurrentOperation")

    def read(self, unit: int = 0, lba: int = 0, count: int = 1, sector_size: int = 512,
             access: int = ACCESS_READ, timeout: Optional[float] = None) -> "Read":
        """Starts a read of COUNT units of SECTOR_SIZE bytes from LBA on unit
        index UNIT and returns an iterator over its Blocks in order (a Read).

        The iterator raises ZavError with the operation's result when it ends
        with one other than 0 (or with 3 from a cancel that this Link did not
        ask for); after TIMEOUT seconds it cancels the read and raises
        ReadTimeout (a ZavError) with the status the cancel left (3). Blocks left in the queue by earlier operations
        are dropped first.

        Checked before any call of the library: UNIT fits 32 bits unsigned;
        LBA and COUNT are not negative and the range ends within 2**63;
        SECTOR_SIZE is a power of two up to 32768 (units serve 512, and 1 for
        byte-wise reads); ACCESS is a 32-bit number other than the write's
        and the summary map's kinds (ValueError, TypeError). A second read
        while one of this Link's runs raises LinkBusy: finish it, leave its
        loop, or close it first."""
        unit = _checked("unit", unit, 0, _UINT32_MAX)
        lba = _checked("lba", lba, 0, _INT64_MAX)
        count = _checked("count", count, 0, _INT64_MAX)
        _check_range(lba, count)
        sector_size = _checked("sector_size", sector_size, 1, 32768)
        if sector_size & (sector_size - 1):
            raise ValueError(f"sector_size {sector_size} is not a power of two")
        access = _checked("access", access, *_INT32)
        if access in (ACCESS_WRITE, ACCESS_SUMMARY_MAP):
            raise ValueError(f"access kind {access} is not a read "
                             f"({ACCESS_WRITE}: a write, {ACCESS_SUMMARY_MAP}: the summary map)")
        _check_timeout(timeout)

        with self._read_lock:
            self._refuse_while_reading()
            self.connect(unit)
            self._lib.RemoveAllBlocks()
            rc = self._lib.AccessData(access, 0, lba, count, 0, 0, sector_size, None)
            if rc != 0:
                raise ZavError(rc, "AccessData")
            read = Read(self, timeout)
            self._read_ref = weakref.ref(read)
            return read


    def _refuse_while_reading(self) -> None:
        if self._read is not None:
            raise LinkBusy("a read of this Link is still running: finish it, leave its loop "
                           "or close it first (the library runs one operation at a time)")

    def write(self, lba: int, data: Union[bytes, bytearray, memoryview], sector_size: int = 512,
              unit: int = 0, timeout: Optional[float] = 60.0) -> None:
        """Writes DATA to unit index UNIT from LBA, in units of SECTOR_SIZE
        bytes (512, or 1 for byte-wise writes), and returns once the unit has
        acknowledged the last chunk. The package sends a copy of DATA, so the
        caller's buffer is free at once.

        Raises ZavError with the write's result when it is not 0 (the unit's
        code for a chunk it refused), ReadTimeout after TIMEOUT seconds (the
        write is cancelled; None waits for ever). Checked before any call of
        the library, as for read: UNIT, LBA and the range (ValueError,
        TypeError); DATA is a non-empty whole number of units; LinkBusy while
        a read of this Link runs."""
        unit = _checked("unit", unit, 0, _UINT32_MAX)
        lba = _checked("lba", lba, 0, _INT64_MAX)
        sector_size = _checked("sector_size", sector_size, 1, 32768)
        if sector_size not in (512, 1):
            raise ValueError(f"sector_size {sector_size} is neither 512 nor 1: the library writes no other")
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError(f"data must be bytes, bytearray or memoryview, not {type(data).__name__}")
        view = memoryview(data)
        size = view.nbytes
        if size == 0 or size % sector_size:
            raise ValueError(f"data of {size} bytes is not a non-empty whole number of {sector_size}-byte units")
        count = size // sector_size
        _check_range(lba, count)
        _check_timeout(timeout)
        buffer = (c_uint8 * size).from_buffer_copy(view)  # held until the write has ended
        self._operation("write", unit, ACCESS_WRITE, lba, count, sector_size, buffer, timeout)

    def summary_map(self, unit: int = 0, timeout: Optional[float] = 10.0) -> None:
        """Asks unit index UNIT for its summary map and returns once it has
        come; the library prints the map (its StrmPktCmd_SummaryMap line,
        which ZAVAPI_LOG may send to a file). Raises ZavError with the map's
        result when it is not 0, ReadTimeout after TIMEOUT seconds, LinkBusy
        while a read of this Link runs."""
        unit = _checked("unit", unit, 0, _UINT32_MAX)
        _check_timeout(timeout)
        self._operation("summary map", unit, ACCESS_SUMMARY_MAP, 0, 0, 512, None, timeout)

    def _operation(self, what: str, unit: int, access: int, lba: int, count: int, sector_size: int,
                   buffer: Any, timeout: Optional[float]) -> None:
        """Runs one operation that hands over no blocks, to its end."""
        with self._read_lock:
            self._refuse_while_reading()
            self.connect(unit)
            lib = self._lib
            data = None if buffer is None else ctypes.cast(buffer, POINTER(c_uint8))
            rc = lib.AccessData(access, 0, lba, count, 0, 0, sector_size, data)
            if rc != 0:
                raise ZavError(rc, "AccessData")
            deadline = None if timeout is None else time.monotonic() + timeout
            while True:
                status = lib.WaitForStatusChange(self._poll_ms)
                if status != STATUS_ACTIVE:
                    break
                if deadline is not None and time.monotonic() > deadline:
                    _cancel_overdue(lib, what, timeout or 0.0)
            if status != STATUS_OK:
                raise ZavError(status, f"{what} ended with result")


def _check_range(lba: int, count: int) -> None:
    if lba + count > _INT64_MAX + 1:
        raise ValueError(f"the range from LBA {lba} of {count} units ends beyond LBA 2**63")


def _check_timeout(timeout: Optional[float]) -> None:
    if timeout is None:
        return
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"timeout must be a number of seconds, not {type(timeout).__name__}")
    if not timeout > 0:
        raise ValueError(f"timeout {timeout} is not a positive number of seconds")


def _cancel_overdue(lib: ctypes.CDLL, what: str, timeout: float) -> None:
    """Cancels an operation past its time and raises: ReadTimeout with the
    status the cancel left, or ZavError with the cancel's failure."""
    rc = lib.CancelCurrentOperation()
    if rc != 0:
        raise ZavError(rc, f"{what} did not end within {timeout:g} s; its cancel was not sent")
    raise ReadTimeout(lib.GetStatus(), what, timeout)


class Read:
    """The blocks of one read of a Link, in order, from Link.read(). Iterate
    it once; each Block's data stay valid until the next block is asked for.
    Leaving the loop early, close(), or leaving a `with` block around it
    cancels a read that still runs, as does dropping the last reference."""

    def __init__(self, link: Link, timeout: Optional[float]) -> None:
        self._link: Optional[Link] = link
        self._lib = link._lib
        self._poll_ms = link._poll_ms
        self._timeout = timeout or 0.0
        self._deadline = None if timeout is None else time.monotonic() + timeout
        self._block: Optional[Block] = None
        self._status = STATUS_ACTIVE
        self._draining = False
        self._cancel_requested = False
        self._ended: Optional[Tuple[int, str]] = None  # code and reason, when not by the unit

    def __iter__(self) -> Iterator[Block]:
        return self

    def __next__(self) -> Block:
        lib = self._lib
        if self._link is None:
            if self._ended is not None:
                code, reason = self._ended
                self._ended = None
                raise ZavError(code, f"read ended: {reason}")
            raise StopIteration
        if self._block is not None:
            self._block._release()
            self._block = None
            lib.RemoveFirstBlock()
        while True:
            if not self._draining:
                # The status first: the blocks that close before the end are queued by then.
                self._status = lib.WaitForStatusChange(self._poll_ms)
                self._draining = True
            record = lib.GetFirstBlock()
            if record:
                self._block = Block(record.contents)
                return self._block
            self._draining = False
            status = self._status
            if status != STATUS_ACTIVE:
                self._finish()
                if status == STATUS_OK or (status == STATUS_CANCELLED and self._cancel_requested):
                    raise StopIteration
                raise ZavError(status, "read ended with result")
            if self._deadline is not None and time.monotonic() > self._deadline:
                self._finish()
                _cancel_overdue(lib, "read", self._timeout)

    def _finish(self) -> None:
        if self._block is not None:
            self._block._release()
            self._block = None
        link, self._link = self._link, None
        if link is not None and link._read is self:
            link._read_ref = None

    def _end(self, code: int, reason: str) -> None:
        """Ends the read from outside the loop: cancels it if it still runs;
        the iterator then raises ZavError(CODE) once."""
        if self._link is None:
            return
        if self._lib.GetStatus() == STATUS_ACTIVE:
            self._lib.CancelCurrentOperation()
        self._finish()
        self._ended = (code, reason)

    def close(self) -> None:
        """Cancels the read if it still runs and releases the current block;
        the iterator then ends without an exception."""
        if self._link is None:
            self._ended = None
            return
        if self._lib.GetStatus() == STATUS_ACTIVE:
            self._lib.CancelCurrentOperation()
        self._finish()

    def __enter__(self) -> "Read":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass
