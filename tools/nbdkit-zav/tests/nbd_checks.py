"""Client-side checks of the zav plugin's export through Python's nbd module
(Debian's python3-libnbd; run with /usr/bin/python3).

    nbd_checks.py SOCKET DISK CHECK [ARGS...]

DISK is the unit's disk as a file, what every read must equal. Each check
prints what it saw and exits 1 on the first difference."""
import errno
import random
import sys
import time

import nbd


def fail(msg):
    print("nbd_checks: FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def connect(sock):
    h = nbd.NBD()
    h.connect_unix(sock)
    return h


def expect_eio(h, count, offset, what):
    try:
        h.pread(count, offset)
    except nbd.Error as e:
        if e.errnum != errno.EIO:
            fail("%s: error %s (%s), expected EIO" % (what, e.errno, e.string))
        return
    fail("%s: the read succeeded" % what)


def expect_data(h, disk, count, offset, what):
    got = h.pread(count, offset)
    if got != disk[offset:offset + count]:
        fail("%s: %d bytes at %d differ from the disk" % (what, count, offset))


def check_random(h, disk, n):
    """N random 4 KiB reads at 512-byte boundaries, every tenth at any byte
    (which the client sends only when told not to keep to the export's
    512-byte blocks)."""
    h.set_strict_mode(h.get_strict_mode() & ~nbd.STRICT_ALIGN)
    rng = random.Random(29)
    size = h.get_size()
    if size != len(disk):
        fail("the export holds %d bytes, the disk %d" % (size, len(disk)))
    t0 = time.monotonic()
    for i in range(n):
        offset = rng.randrange(0, size - 4096 + 1, 512 if i % 10 else 1)
        expect_data(h, disk, 4096, offset, "random read %d" % i)
    print("nbd_checks: %d random 4 KiB reads equal the disk (%.2f s)" % (n, time.monotonic() - t0))


def check_write_refused(sock, disk):
    """A write is refused by the client library and, sent anyway, by the
    server; the disk reads back unchanged."""
    h = connect(sock)
    if not h.is_read_only():
        fail("the export is not read-only")
    for strict in (True, False):
        if not strict:
            h.set_strict_mode(0)
        try:
            h.pwrite(b"\xff" * 4096, 8192)
        except nbd.Error as e:
            print("nbd_checks: write refused (%s): %s" % ("client" if strict else "server", e.string))
        else:
            fail("a write succeeded (strict mode %s)" % strict)
    expect_data(h, disk, 16384, 0, "the range written to")


def check_bad_sector(h, disk, bad_lba):
    """Reads touching BAD_LBA fail with EIO; the reads beside it, before and
    after the failed one, equal the disk."""
    at = bad_lba * 512
    expect_data(h, disk, 4096, at - 4096, "the 4 KiB before the bad sector")
    expect_eio(h, 4096, at - 2048, "a read over the bad sector")
    expect_eio(h, 512, at, "a read of the bad sector alone")
    expect_data(h, disk, 4096, at + 512, "the 4 KiB after the bad sector")
    expect_eio(h, 1 << 20, at & ~((1 << 20) - 1), "a 1 MiB read over the bad sector")
    expect_data(h, disk, 1 << 20, 0, "the first MiB")
    # Sequential reads, which make the plugin read ahead over the bad
    # sector: only the one that holds it fails. Before the one just before
    # it, the unit's read has had time to end with the bad sector's error.
    step = 256 << 10
    for off in range(0, at + 2 * step, step):
        if off + step <= at < off + 2 * step:
            time.sleep(0.5)
        if off <= at < off + step:
            expect_eio(h, step, off, "the sequential read over the bad sector")
        else:
            expect_data(h, disk, step, off, "the sequential read at %d" % off)
    print("nbd_checks: reads over LBA %d fail with EIO, the reads beside them succeed" % bad_lba)


def check_vanish(h, disk, bound_s, back_s):
    """The unit vanishes during a 4 MiB read: the read fails with EIO within
    BOUND_S seconds; once the unit is back (BACK_S seconds after the read
    began) a read succeeds again."""
    t0 = time.monotonic()
    expect_eio(h, 4 << 20, 0, "a read while the unit vanishes")
    took = time.monotonic() - t0
    if took > bound_s:
        fail("the failed read took %.1f s, more than %d s" % (took, bound_s))
    print("nbd_checks: the read failed with EIO after %.1f s" % took)
    time.sleep(max(0.0, back_s - (time.monotonic() - t0)))
    expect_data(h, disk, 4 << 20, 0, "the read once the unit is back")
    print("nbd_checks: the unit back, the read equals the disk")


def check_stdio(disk, plugin):
    """nbdkit serving on its standard input and output (-s), as a client
    that starts its own server has it: the library prints nothing there."""
    h = nbd.NBD()
    h.connect_command(["nbdkit", "-s", plugin])
    if h.get_size() != len(disk):
        fail("nbdkit -s: the export holds %d bytes, the disk %d" % (h.get_size(), len(disk)))
    expect_data(h, disk, 1 << 20, 0, "nbdkit -s: the first MiB")
    h.shutdown()
    print("nbd_checks: nbdkit -s serves the disk")


def main():
    sock, disk_path, check = sys.argv[1:4]
    args = [int(a) if a.isdigit() else a for a in sys.argv[4:]]
    with open(disk_path, "rb") as f:
        disk = f.read()
    if check == "random":
        check_random(connect(sock), disk, *args)
    elif check == "write":
        check_write_refused(sock, disk)
    elif check == "stdio":
        check_stdio(disk, *args)
    elif check == "bad":
        check_bad_sector(connect(sock), disk, *args)
    elif check == "vanish":
        check_vanish(connect(sock), disk, *args)
    else:
        fail("unknown check " + check)


if __name__ == "__main__":
    main()
