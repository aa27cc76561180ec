#!/usr/bin/env python3
"""Writes the fuzz targets' seed corpus (fuzz/corpus/<target>/) from the wire
format and the mapfile format, not from the code under test. Run once after
changing a target's input layout:  python3 fuzz/make_corpus.py"""
import os
import shutil
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def header(length, ptype):
    return struct.pack("<BHBHB", 2, length, 0, ptype, 0)


def strm(cmd, access=0, flags=0, lba=0, count=0, param=0, bparam=0, s0=0, s1=0, size=0, error=0, tail=b""):
    record = struct.pack("<BBHqqHBBBHH", cmd, access, flags, lba, count, param, bparam, s0, s1, size, error)
    return header(36 + len(tail), 6) + record + tail


def announcement(t1, t2, s1, s2):
    info = t1.ljust(17, b"\0") + t2.ljust(33, b"\0") + s1.ljust(41, b"\0") + s2.ljust(541, b"\0")
    return header(639, 2) + info


def fw_service(key, cmd, p1, p2, r1, data):
    clear = struct.pack("<QQQ", p1, p2, r1) + data.ljust(256, b"\0")
    words = struct.unpack("<70I", clear)
    coded = struct.pack("<70I", *(w ^ key for w in words))
    return header(292, 9) + struct.pack("<Ib", key, cmd) + coded


def summary(entries, error=0):
    tail = b"".join(struct.pack("<qB", v, c) for v, c in entries)
    return strm(4, error=error, tail=tail)


def data_packet(lba, count, size, fill=0x11, s0=0, s1=0):
    return strm(3, lba=lba, count=count, size=size, s0=s0, s1=s1, tail=bytes([fill]) * (count * size))


def write_all(target, items):
    d = os.path.join(ROOT, target)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    for name, blob in items:
        with open(os.path.join(d, name), "wb") as f:
            f.write(blob)


def datagram_corpus():
    # The link states of the target and the LBAs each one expects.
    states = {0: "none", 1: "idle", 2: "read", 3: "byteread", 4: "write", 5: "bytewrite", 6: "summary", 7: "cancelled",
              8: "write-after-read", 9: "summary-after-read", 10: "onechunk"}
    replies = {
        "announce": announcement(b"ZAV-1", b"Imager", b"Disk 0", b"WDC 1TB"),
        "announce-short": announcement(b"ZAV-1", b"", b"", b"")[:100],
        "fwservice": fw_service(0xA5C3_0F19, 3, 0x1122334455667788, 2, 0, b"firmware"),
        "status0": strm(1, access=0), "status1": strm(1, access=1), "status2": strm(1, access=2),
        "access-ok": strm(2), "access-4": strm(2, error=4), "access-err": strm(2, error=0x0103),
        "cancel": strm(5), "unknown-cmd": strm(0x77),
        "summary": summary([(100, 1), (2048, 0x40), (0, 7)]),
        "summary-unterminated": summary([(5, 1), (6, 2)]),
        "summary-empty": summary([(0, 0)]),
        "data-read": data_packet(1000, 2, 512, s0=1, s1=2),
        "data-read-last": data_packet(1062, 2, 512),
        "data-bytes": data_packet(5000, 1000, 1),
        "data-write-lba": data_packet(2000, 2, 512),
        "data-stream-at-write": data_packet(1064, 2, 512),
        "ack-echo": strm(2, access=3, lba=2000, count=1),
        "data-short": data_packet(1000, 2, 512)[:600],
        "data-top": data_packet(0x7FFFFFFFFFFFFFFF, 2, 512),
        "header-only": header(7, 6),
        "record-cut": strm(3, lba=1000, count=2, size=512)[:20],
    }
    items = []
    for s, sname in states.items():
        for rname, blob in replies.items():
            items.append((f"{sname}-{rname}", bytes([s, 0]) + blob))
    # Another port, another address, failing sends, a clock step.
    items.append(("read-data-other-port", bytes([2, 1]) + replies["data-read"]))
    items.append(("read-data-stranger", bytes([2, 2]) + replies["data-read"]))
    items.append(("read-status1-sends-fail", bytes([2, 4]) + replies["status1"]))
    items.append(("read-clock-3s", bytes([2, 31 << 3]) + replies["status2"]))
    return items


def read_sequence_corpus():
    # Header: shape (bit 0 bytes, bits 1-2 range place), count word. Ops as
    # the target reads them: 0 next packet, 5 d move, 6 restart, 7 custom,
    # 8 duplicate, 9 stranger, 10 e response, 11 s status, 12 t clock,
    # 13 take, 14 w other reply or failing store, 15 x cancel/late driver/empty.
    def read(shape, count, ops):
        return bytes([shape]) + struct.pack("<H", count - 1) + bytes(ops)
    clean = read(0, 8, [0, 0, 0, 0, 10, 0])
    lossy = read(0, 16, [0, 5, 2, 0, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 13, 10, 0])
    reordered = read(0, 8, [5, 2, 0, 5, 0xFC, 0, 0, 8, 0, 5, 2, 0, 10, 0])
    stalls = read(0, 8, [0, 12, 130, 11, 1, 6, 0, 0, 0, 11, 2, 12, 200, 10, 0])
    byte_read = read(1, 3000, [0, 0, 13, 0, 10, 0])
    top = read(2, 6, [0, 0, 0, 0, 10, 0])
    negative = read(4, 6, [0, 0, 0, 10, 0])
    custom = read(0, 8, [7, 0, 0, 2, 7, 2, 0, 0x82, 5, 0, 8, 9, 14, 1, 10, 200, 3])
    cancelled = read(0, 8, [0, 15, 1, 0, 0, 13])
    late_driver = read(0, 200, [0, 0, 5, 1, 0, 0, 15, 40, 0, 0, 15, 63, 6, 0, 0, 10, 0])
    store_fails = read(0, 8, [14, 0xF1, 0, 0, 0, 0, 0, 0, 12, 2, 6, 0, 0, 0, 0, 10, 0])
    return [("clean", clean), ("lossy", lossy), ("reordered", reordered), ("stalls", stalls),
            ("bytes", byte_read), ("top-of-range", top), ("negative-lbas", negative),
            ("own-packets", custom), ("cancelled", cancelled), ("late-driver", late_driver),
            ("store-fails", store_fails)]


def write_sequence_corpus():
    # Header: shape (bit 0 bytes, bit 1 echoing unit, bits 2-3 range place,
    # bit 4 a cancelled read before, bits 5-7 its delay), count word. Ops as
    # the target reads them: 0 unit step, 3 busy status, 4 lost request,
    # 5 c refused chunk, 6 k duplicate reply, 7 lost reply, 8 r c forged ack,
    # 9 data packet, 10 w other reply, 11 t time, 12 t late driver,
    # 13 stranger's ack, 14 b sends fail/succeed, 15 b cancel/two steps.
    def write(shape, count, ops):
        return bytes([shape]) + struct.pack("<H", count - 1) + bytes(ops)
    chunks3 = [0, 0] * 3
    return [
        ("clean-echo", write(2, 6, chunks3)),
        ("clean-no-echo", write(0, 6, chunks3)),
        ("odd-count", write(2, 5, chunks3)),
        ("bytes", write(3, 2500, chunks3)),
        ("top-of-range", write(2 | 4, 4, [0, 0, 0, 0])),
        ("negative-lbas", write(8, 4, [0, 0, 0, 0])),
        ("slow-unit", write(0, 4, [0, 11, 60, 3, 11, 60, 3, 0, 0, 0])),
        ("lost-chunk", write(2, 4, [4, 11, 60, 0, 0, 0, 0, 0])),
        ("lost-ack", write(0, 4, [0, 7, 0, 11, 60, 0, 0, 0, 11, 20, 0, 0, 0, 0, 0])),
        ("duplicate-ack", write(2, 6, [0, 0, 6, 0, 0, 0, 0, 0, 0])),
        ("stale-stream", write(0x10, 6, [9, 9, 9, 0, 0, 9, 0, 0, 9, 0, 0])),
        ("stale-stream-late", write(0x10 | 0x60, 6, [9, 0, 9, 0, 0, 0, 0])),
        ("refused-last", write(2, 6, [0, 0, 0, 0, 0, 5, 1])),
        ("sends-fail", write(0, 4, [14, 0, 11, 60, 14, 200, 11, 60, 0, 0, 0, 0, 0])),
        ("silent-unit", write(0, 4, [4, 11, 255, 11, 255, 12, 200, 0, 0, 0, 0])),
        ("forged", write(0, 6, [0, 8, 0, 0, 8, 2, 0, 0, 0])),
        ("strangers", write(2, 4, [13, 0, 13, 0, 10, 0, 10, 2, 0, 0])),
        ("cancelled", write(0, 6, [0, 0, 15, 0])),
    ]


def block_queue_corpus():
    # Ops: 0 append, 3 append and close, 4 take, 5 close, 6 empty, 7 fail.
    # Append shape: bits 0-1 LBA (continue, near, anywhere), 2-3 size
    # (512, 1, given), 4-5 count (2, byte, word, qword); then status bytes.
    def append(shape, extra=b"", s0=1, s1=2, close=False):
        return bytes([3 if close else 0, shape]) + extra + bytes([s0, s1])
    seq = (append(2, struct.pack("<q", 1000)) + append(0) * 62 + append(0, close=True) + bytes([4]))
    byte_units = (append(2 | 4 | 0x20, struct.pack("<q", 5000) + struct.pack("<H", 1000)) +
                  append(4 | 0x20, struct.pack("<H", 1000)) * 66 + bytes([5, 4, 4]))
    odd = append(2 | 8 | 0x10, struct.pack("<q", -1) + struct.pack("<H", 3) + bytes([100])) + bytes([5, 4])
    wrap = append(2, struct.pack("<q", 0x7FFFFFFFFFFFFFFF)) + append(0) + bytes([5, 4])
    fail = append(2, struct.pack("<q", 10)) + bytes([7, 2]) + append(1, bytes([50]), close=True) + bytes([6]) + append(0) + bytes([5, 4])
    huge = append(2 | 0x30, struct.pack("<q", 1) + struct.pack("<q", 1 << 62)) + bytes([5, 4])
    return [("sequential", seq), ("byte-units", byte_units), ("odd-size", odd), ("wrap", wrap),
            ("allocation-fails", fail), ("huge-count", huge)]


MAPFILE = """# Mapfile. Created by zavimage
# Command line: zavimage read --unit 0 --lba 2048 --count 16 disk.img
# Start time:   2026-12-23 10:00:00
# Current time: 2026-12-23 10:00:05
# Copying non-tried blocks... Pass 1 (forwards)
# zavimage zav_text1: "ZAV-1"
# zavimage zav_text2: "Imager \\"A\\""
# zavimage source_text1: "Disk\\x000"
# zavimage source_text2: "WDC\\\\1TB"
# zavimage first_lba: 2048
# zavimage sector_count: 16
# zavimage sector_size: 512
# current_pos  current_status  current_pass
0x00101000     ?               1
#      pos        size  status
0x00100000  0x00000800  +
0x00100800  0x00000400  -
0x00100C00  0x00001400  ?
"""


def mapfile_corpus():
    finished = MAPFILE.replace("# Copying non-tried blocks... Pass 1 (forwards)", "# Finished").split(
        "#      pos")[0] + "#      pos        size  status\n0x00100000  0x00002000  +\n"
    crlf = MAPFILE.replace("\n", "\r\n")
    ddrescue_states = MAPFILE.replace("  ?\n", "  *\n").replace("  -\n", "  /\n")
    bytes_unit = MAPFILE.replace("sector_size: 512", "sector_size: 1").replace("sector_count: 16", "sector_count: 8192")
    return [("zavimage", MAPFILE.encode()), ("finished", finished.encode()), ("crlf", crlf.encode()),
            ("ddrescue-states", ddrescue_states.encode()), ("byte-units", bytes_unit.encode())]


def number_corpus():
    values = ["0", "7", "512", "0x1F", "0XabC", "9223372036854775807", "0x7FFFFFFFFFFFFFFF",
              "9223372036854775808", "0x", "00012", "18446744073709551616"]
    return [(f"n{i}", v.encode()) for i, v in enumerate(values)]


if __name__ == "__main__":
    write_all("datagram", datagram_corpus())
    write_all("read_sequence", read_sequence_corpus())
    write_all("write_sequence", write_sequence_corpus())
    write_all("block_queue", block_queue_corpus())
    write_all("mapfile", mapfile_corpus())
    write_all("number", number_corpus())
