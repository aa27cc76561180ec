"""The texts of the codes the library returns, as api/ZavAPI_strerror.h has
them (a test compares the two tables)."""
import operator

# code: text, in the header's order.
_TEXTS = {
    0: "success",
    3: "cancelled",
    4: "an operation is running",
    12: "data with a sector size other than 512 or 1: nothing was sent",
    87: "data with a negative count: nothing was sent",
    0x10001: "the read got none of its sectors although the unit reported success",
    0x10002: "the read ended with sectors missing that the unit, asked again and again, did not send",
    0x10003: "the write ended at a chunk that the unit, sent it again and again, acknowledged each time as another chunk",
    10013: "the system refused the send",
    10022: "invalid argument to the socket layer, or out of memory",
    10038: "the link is not open",
    10040: "datagram too large for the socket",
    10048: "every local port from 52295 to 52395 is taken",
    10049: "no unit connected, or no such adapter address",
    10050: "the network is down",
    10051: "the network cannot be reached",
    10055: "the system is out of socket buffers",
    10065: "the unit's address cannot be reached",
    10091: "Windows Sockets is not ready",
    10092: "Windows Sockets 2.2 is not supported",
    # The result codes of the simulated unit, zavsim (its README).
    0x0101: "the read touched a bad sector",
    0x0102: "the range runs past the end of the disk",
    0x0103: "the write's data differ from the data expected there: not written",
    0x0104: "the write's range lies outside the disk: not written",
    0x0105: "malformed request",
    0x0106: "the write failed: read-only image or I/O error",
    0x0107: "the read failed on the image",
}

_UNIT_CODE = "the unit's own result code"
_UNKNOWN = "not a code of ZavAPI"


def strerror(code: int) -> str:
    """A short text for a result or status code of the library: its own
    codes, the Windows Sockets numbers it reports, and the result codes of
    the simulated unit; any other code up to 65535 is the unit's own. The
    same text as zavapi_strerror() in ZavAPI_strerror.h."""
    # An integer only, as the library's codes are: int() would take 3.7 as
    # 3 and "5" as 5, and True as 1.
    if isinstance(code, bool) or not hasattr(type(code), "__index__"):
        raise TypeError(f"code must be an integer, not {type(code).__name__}")
    code = operator.index(code)
    if not 0 <= code <= 0xFFFFFFFF:
        raise ValueError(f"code {code} is not a 32-bit unsigned number")
    text = _TEXTS.get(code)
    if text is not None:
        return text
    return _UNIT_CODE if code <= 0xFFFF else _UNKNOWN
