/* nbdkit-zav-plugin: a ZAV unit's disk as a read-only NBD export.
 *
 *   nbdkit nbdkit-zav-plugin.so unit=0 | address=A.B.C.D  [size=BYTES]
 *          [sector-size=512] [timeout=SECONDS] [wait=SECONDS]
 *
 * Built on the library's public exports only (ZavAPI.h). The library drives
 * one link per process and runs one operation at a time, so the plugin
 * declares SERIALIZE_ALL_REQUESTS: nbdkit hands it one request at a time,
 * over every connection. Each NBD read becomes the unit reads of the sectors
 * it touches, at most kMaxReadBytes each, and a read that continues the one
 * before reads ahead; a sector the unit reports bad, one that never arrives,
 * or a unit that stops sending for TIMEOUT seconds fails that request with
 * EIO. Nothing is ever written to the unit: the plugin has no pwrite and
 * answers can_write with false.
 *
 * The library's log lines go, through ZAVAPI_LOG and a pipe, to nbdkit's
 * debug output (nbdkit -v) instead of standard output, which nbdkit does
 * not show (and where nbdkit -s speaks NBD). The announcement lines in that
 * log are also where the plugin learns each listed unit's address, for
 * address=: the exports give a unit's texts, not its address. */
#define _GNU_SOURCE /* pipe2 */
#define NBDKIT_API_VERSION 2
#include <nbdkit-plugin.h>

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <poll.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include "ZavAPI.h"
#include "ZavAPI_strerror.h"

#define THREAD_MODEL NBDKIT_THREAD_MODEL_SERIALIZE_ALL_REQUESTS

/* One unit read covers at most 32 MiB of 512-byte sectors: half the window
 * the library holds past a lost datagram, so one lost datagram never makes
 * the library wait for the window to fill before it asks again. */
#define kMaxReadBytes (32u * 1024 * 1024)
/* A sequential read's first read-ahead (doubled with each further one). */
#define kFirstAheadBytes (1u * 1024 * 1024)
/* The largest disk the size search looks for: 2^48 sectors. */
#define kMaxSearchSectorsLog2 48
#define kAccessRead 1

/* Parameters. */
static int64_t g_unitIndex = -1;       /* unit=, or -1 */
static bool g_bAddress = false;        /* address= given */
static uint32_t g_address;             /* address=, in network byte order */
static int64_t g_size = -1;            /* size=, or -1: ask the unit */
static uint32_t g_sectorSize = 512;    /* sector-size= */
static unsigned g_timeoutS = 30;       /* timeout=: longest wait for data */
static unsigned g_waitS = 5;           /* wait=: longest wait for the unit */

/* The link, set up once after nbdkit forks. */
static bool g_bOpen = false;
static int64_t g_diskSize;             /* bytes served */
static bool g_bReady = false;          /* connected, the size known */

/* The library's log: the read end of its pipe and the thread that hands
 * its lines to nbdkit_debug. g_units holds each distinct address the log
 * announced, in order of first appearance, which is the order of the
 * library's device table. */
static int g_logFd = -1;
static int g_logWriteFd = -1;
static int g_stopFds[2] = {-1, -1};   /* a byte on [1] ends the thread */
static pthread_t g_logThread;
static bool g_bLogThread = false;
static pthread_mutex_t g_unitsLock = PTHREAD_MUTEX_INITIALIZER;
static uint32_t g_units[256];          /* guarded by g_unitsLock; network order */
static unsigned g_nUnits = 0;          /* guarded by g_unitsLock */

static int64_t now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* An announcement line: "CZavDataStrm: ZAV N: ..." with N the unit's IPv4
 * address read as a little-endian 32-bit number. */
static void note_announcement(const char* line) {
    static const char kMark[] = "CZavDataStrm: ZAV ";
    const char* p = strstr(line, kMark);
    if (p == NULL) return;
    char* end;
    unsigned long n = strtoul(p + sizeof kMark - 1, &end, 10);
    if (end == p + sizeof kMark - 1 || *end != ':' || n > UINT32_MAX) return;
    uint8_t bytes[4] = {(uint8_t)n, (uint8_t)(n >> 8), (uint8_t)(n >> 16), (uint8_t)(n >> 24)};
    uint32_t address;
    memcpy(&address, bytes, 4);
    pthread_mutex_lock(&g_unitsLock);
    bool known = false;
    for (unsigned i = 0; i < g_nUnits; ++i) known |= g_units[i] == address;
    if (!known && g_nUnits < sizeof g_units / sizeof g_units[0]) g_units[g_nUnits++] = address;
    pthread_mutex_unlock(&g_unitsLock);
}

/* Reads the library's log until its pipe closes. The marks of the data path
 * run on without a line break: a long stretch of them goes out in pieces. */
static void* log_thread(void* arg) {
    (void)arg;
    char buf[4096];
    size_t used = 0;
    for (;;) {
        struct pollfd fds[2] = {{g_logFd, POLLIN, 0}, {g_stopFds[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        /* Stop only once the library's last lines are taken. */
        if (!(fds[0].revents & POLLIN) && (fds[1].revents & POLLIN)) break;
        if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
        ssize_t n = read(g_logFd, buf + used, sizeof buf - 1 - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += (size_t)n;
        size_t start = 0;
        for (size_t i = 0; i < used; ++i) {
            if (buf[i] != '\n') continue;
            buf[i] = 0;
            if (i > start) {
                note_announcement(buf + start);
                nbdkit_debug("zavapi: %s", buf + start);
            }
            start = i + 1;
        }
        memmove(buf, buf + start, used - start);
        used -= start;
        if (used == sizeof buf - 1) {
            buf[used] = 0;
            nbdkit_debug("zavapi: %s", buf);
            used = 0;
        }
    }
    return NULL;
}

/* Points ZAVAPI_LOG at a pipe whose lines log_thread reads. */
static int start_log(void) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0 || pipe2(g_stopFds, O_CLOEXEC) != 0) {
        nbdkit_error("zav: pipe for the library's log: %m");
        return -1;
    }
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fds[1]);
    setenv("ZAVAPI_LOG", path, 1);
    g_logFd = fds[0];
    /* Kept open: the library opens the path anew at each Open. */
    g_logWriteFd = fds[1];
    if (pthread_create(&g_logThread, NULL, log_thread, NULL) != 0) {
        nbdkit_error("zav: cannot start the log thread");
        return -1;
    }
    g_bLogThread = true;
    return 0;
}

/* The unit read in progress: the sectors up to g_opEnd asked for, of which
 * those before g_next have been handed out. The blocks not yet handed out
 * wait in the library's queue (the first of them g_headUsed sectors into
 * it), so a read ahead of the NBD requests costs no copy of our own. */
static bool g_bOp = false;
static int64_t g_opEnd, g_next;
static int64_t g_headUsed;
static int64_t g_lastEnd = -1;        /* end of the previous NBD read, in sectors */
static int64_t g_aheadSectors = 0;    /* the next read-ahead's size */

/* Ends the unit read in progress, if any, and drops what it left. */
static void op_stop(void) {
    if (g_bOp && GetStatus() == ZAV_STATUS_ACTIVE) CancelCurrentOperation();
    RemoveAllBlocks();
    g_bOp = false;
}

static int op_start(int64_t lba, int64_t count, bool quiet) {
    op_stop();
    uint32_t r = AccessData(kAccessRead, 0, lba, count, 0, 0, (uint16_t)g_sectorSize, NULL);
    if (r != 0) {
        if (!quiet) nbdkit_error("zav: read of LBA %" PRId64 " not sent: %u (%s)", lba, r, zavapi_strerror(r));
        return -1;
    }
    g_bOp = true;
    g_next = lba;
    g_opEnd = lba + count;
    g_headUsed = 0;
    return 0;
}

/* Hands out sectors [LBA, END) of the unit read in progress, which must
 * start at LBA and cover END: the bytes of the disk from OFFSET (LENGTH of
 * them) that they hold are copied to BUF, which holds the disk from OFFSET
 * on (BUF NULL: nothing is copied). *GOT is the sectors that arrived.
 * Returns 0 when every sector arrived in order with a status byte of 0, 1
 * when they did but the unit read has ended with an error (the caller reads
 * them again alone), -1 with the error reported (unless QUIET) otherwise. */
static int op_take(int64_t lba, int64_t end, uint8_t* buf, uint64_t offset, uint64_t length, int64_t* got,
                   bool quiet) {
    const uint64_t ss = g_sectorSize;
    int64_t lastProgress = now_ms();
    uint32_t status = ZAV_STATUS_ACTIVE;
    *got = 0;
    while (g_next < end) {
        const ZavDataBlock* b = GetFirstBlock();
        if (b == NULL) {
            if (status != ZAV_STATUS_ACTIVE) break; /* ended, and drained */
            status = WaitForStatusChange(10);
            const int64_t now = now_ms();
            if (GetNumberOfBlocks() > 0 || status != ZAV_STATUS_ACTIVE) continue;
            if (now - lastProgress >= (int64_t)g_timeoutS * 1000) {
                op_stop();
                if (!quiet)
                    nbdkit_error("zav: no data from the unit for %u s, at LBA %" PRId64 " of the read of %" PRId64
                                 " sectors from LBA %" PRId64 ": read cancelled",
                                 g_timeoutS, g_next, end - lba, lba);
                return -1;
            }
            continue;
        }
        if (b->qwLba + g_headUsed != g_next || b->dwSectorSize != ss || b->qwCount <= g_headUsed ||
            (uint64_t)b->qwCount * ss > sizeof b->bData || b->qwLba + b->qwCount > g_opEnd) {
            op_stop();
            if (!quiet) nbdkit_error("zav: the read from LBA %" PRId64 " returned sectors out of order", lba);
            return -1;
        }
        /* This block's sectors that the request wants. */
        const int64_t from = g_next, to = b->qwLba + b->qwCount < end ? b->qwLba + b->qwCount : end;
        if (ss > 1) {
            for (int64_t s = from; s < to && s - b->qwLba < (int64_t)sizeof b->bStatus; ++s) {
                const unsigned st = b->bStatus[s - b->qwLba];
                if (st == 0) continue;
                op_stop();
                if (!quiet)
                    nbdkit_error("zav: LBA %" PRId64 " is bad (the unit's status byte 0x%02X)", s, st);
                return -1;
            }
        }
        if (buf != NULL) {
            /* The part of [from, to) inside [offset, offset + length). */
            const uint64_t lo0 = (uint64_t)from * ss, hi0 = (uint64_t)to * ss;
            const uint64_t lo = lo0 > offset ? lo0 : offset;
            const uint64_t hi = hi0 < offset + length ? hi0 : offset + length;
            if (lo < hi) memcpy(buf + (lo - offset), b->bData + (lo - (uint64_t)b->qwLba * ss), hi - lo);
        }
        g_next = to;
        *got = g_next - lba;
        lastProgress = now_ms();
        if (to == b->qwLba + b->qwCount) {
            RemoveFirstBlock();
            g_headUsed = 0;
        } else {
            g_headUsed = to - b->qwLba;
        }
    }
    if (g_next == end) {
        status = GetStatus();
        return status == ZAV_STATUS_ACTIVE || status == ZAV_STATUS_OK ? 0 : 1;
    }
    status = GetStatus();
    op_stop();
    if (!quiet)
        nbdkit_error("zav: read of %" PRId64 " sectors from LBA %" PRId64 " ended with %u (%s), %" PRId64
                     " sectors received",
                     end - lba, lba, status, zavapi_strerror(status), *got);
    return -1;
}

/* Sectors [LBA, LBA + COUNT) of the disk, copied to BUF as op_take does.
 * AHEAD sectors past them may be asked of the unit in the same read, for
 * the next request. A read whose unit operation ended with an error is read
 * again alone, and must then succeed. */
static int unit_read(int64_t lba, int64_t count, int64_t ahead, uint8_t* buf, uint64_t offset,
                     uint64_t length, int64_t* got, bool quiet) {
    int64_t dummy;
    if (got == NULL) got = &dummy;
    const bool inOp = g_bOp && g_next == lba && lba + count <= g_opEnd;
    if (!inOp && op_start(lba, count + ahead, quiet) != 0) return -1;
    int r = op_take(lba, lba + count, buf, offset, length, got, quiet);
    if (r == 1 && (inOp || ahead > 0)) {
        if (op_start(lba, count, quiet) != 0) return -1;
        r = op_take(lba, lba + count, buf, offset, length, got, quiet);
    }
    if (r == 1) {
        const uint32_t status = GetStatus();
        op_stop();
        if (!quiet)
            nbdkit_error("zav: read of %" PRId64 " sectors from LBA %" PRId64 " ended with %u (%s)", count, lba,
                         status, zavapi_strerror(status));
        return -1;
    }
    return r;
}

/* Whether sector LBA exists: a read of it brings its data, bad or not (a
 * bad sector's status byte is no answer to this question). */
static bool sector_exists(int64_t lba) {
    op_stop();
    if (op_start(lba, 1, true) != 0) return false;
    const int64_t deadline = now_ms() + (int64_t)g_timeoutS * 1000;
    bool got = false;
    for (;;) {
        const uint32_t status = WaitForStatusChange(10);
        const ZavDataBlock* b;
        while ((b = GetFirstBlock()) != NULL) {
            got |= b->qwLba == lba && b->qwCount >= 1;
            RemoveFirstBlock();
        }
        if ((status != ZAV_STATUS_ACTIVE && GetNumberOfBlocks() == 0) || got || now_ms() >= deadline) break;
    }
    op_stop();
    return got;
}

/* The disk's size in sectors, found by asking the unit: reads past the end
 * bring no data (the unit refuses them), so the last sector that answers is
 * found by doubling, then halving. */
static int64_t search_size(void) {
    if (!sector_exists(0)) return 0;
    int64_t lo = 0, hi = -1; /* lo exists; hi, when set, does not */
    for (int k = 0; k <= kMaxSearchSectorsLog2; ++k) {
        int64_t probe = ((int64_t)1 << k) - 1;
        if (probe <= lo) continue;
        if (!sector_exists(probe)) {
            hi = probe;
            break;
        }
        lo = probe;
    }
    if (hi < 0) return lo + 1;
    while (hi - lo > 1) {
        int64_t mid = lo + (hi - lo) / 2;
        if (sector_exists(mid)) lo = mid;
        else hi = mid;
    }
    return lo + 1;
}

/* The index of the unit asked for, waiting up to wait= seconds for it to
 * announce itself (and asking again meanwhile), or -1. */
static int64_t find_unit(void) {
    const int64_t deadline = now_ms() + (int64_t)g_waitS * 1000;
    int64_t nextAsk = now_ms() + 300;
    for (;;) {
        const int64_t n = GetNumberOfZAVs();
        if (g_bAddress) {
            pthread_mutex_lock(&g_unitsLock);
            int64_t at = -1;
            for (unsigned i = 0; i < g_nUnits; ++i)
                if (g_units[i] == g_address) at = i;
            pthread_mutex_unlock(&g_unitsLock);
            /* The line comes just before the unit enters the table. */
            if (at >= 0 && at < n) return at;
        } else if (g_unitIndex < n) {
            return g_unitIndex;
        }
        const int64_t now = now_ms();
        if (now >= deadline) return -1;
        if (now >= nextAsk) {
            RefreshAvailableZAVs();
            nextAsk = now + 300;
        }
        struct timespec t = {0, 20 * 1000 * 1000};
        nanosleep(&t, NULL);
    }
}

static int zav_config(const char* key, const char* value) {
    if (strcmp(key, "unit") == 0) {
        int64_t n;
        if (nbdkit_parse_int64_t("unit", value, &n) == -1) return -1;
        if (n < 0 || n > UINT32_MAX) {
            nbdkit_error("zav: unit must be a unit index (0 for the first)");
            return -1;
        }
        g_unitIndex = n;
    } else if (strcmp(key, "address") == 0) {
        struct in_addr a;
        if (inet_pton(AF_INET, value, &a) != 1) {
            nbdkit_error("zav: address must be an IPv4 address: %s", value);
            return -1;
        }
        g_address = a.s_addr;
        g_bAddress = true;
    } else if (strcmp(key, "size") == 0) {
        g_size = nbdkit_parse_size(value);
        if (g_size == -1) return -1;
    } else if (strcmp(key, "sector-size") == 0) {
        if (nbdkit_parse_uint32_t("sector-size", value, &g_sectorSize) == -1) return -1;
        if (g_sectorSize != 512 && g_sectorSize != 1) {
            nbdkit_error("zav: sector-size must be 512 or 1 (byte-wise)");
            return -1;
        }
    } else if (strcmp(key, "timeout") == 0) {
        if (nbdkit_parse_unsigned("timeout", value, &g_timeoutS) == -1) return -1;
        if (g_timeoutS < 1 || g_timeoutS > 3600) {
            nbdkit_error("zav: timeout must be 1 to 3600 seconds");
            return -1;
        }
    } else if (strcmp(key, "wait") == 0) {
        if (nbdkit_parse_unsigned("wait", value, &g_waitS) == -1) return -1;
        if (g_waitS > 3600) {
            nbdkit_error("zav: wait must be 0 to 3600 seconds");
            return -1;
        }
    } else {
        nbdkit_error("zav: unknown parameter '%s'", key);
        return -1;
    }
    return 0;
}

static int zav_config_complete(void) {
    if (g_bAddress && g_unitIndex >= 0) {
        nbdkit_error("zav: give unit= or address=, not both");
        return -1;
    }
    if (!g_bAddress && g_unitIndex < 0) g_unitIndex = 0;
    return 0;
}

/* The link's worker threads would not survive nbdkit's fork into the
 * background: everything starts here, after it. */
static int zav_after_fork(void) {
    if (start_log() != 0) return -1;
    const int32_t opened = Open();
    if (opened != 1) {
        nbdkit_error("zav: the library's link did not open (Open returned %d)", opened);
        return -1;
    }
    g_bOpen = true;
    const int64_t index = find_unit();
    if (index < 0) {
        char text[INET_ADDRSTRLEN] = "";
        if (g_bAddress) {
            inet_ntop(AF_INET, &g_address, text, sizeof text);
            nbdkit_error("zav: no unit at %s answered within %u s (%" PRId64 " unit(s) listed)", text, g_waitS,
                         GetNumberOfZAVs());
        } else {
            nbdkit_error("zav: unit %" PRId64 " did not answer within %u s (%" PRId64 " unit(s) listed)",
                         g_unitIndex, g_waitS, GetNumberOfZAVs());
        }
        return -1;
    }
    ZavInfo info;
    memset(&info, 0, sizeof info);
    if (GetZavInfo((uint32_t)index, &info) != 1 || ConnectToZAV((uint32_t)index) != 1) {
        nbdkit_error("zav: unit %" PRId64 " is not listed", index);
        return -1;
    }
    nbdkit_debug("zav: connected to unit %" PRId64 ": %.*s %.*s, source %.*s %.*s", index,
                 (int)strnlen(info.szZavText1, sizeof info.szZavText1), info.szZavText1,
                 (int)strnlen(info.szZavText2, sizeof info.szZavText2), info.szZavText2,
                 (int)strnlen(info.szSourceText1, sizeof info.szSourceText1), info.szSourceText1,
                 (int)strnlen(info.szSourceText2, sizeof info.szSourceText2), info.szSourceText2);
    if (g_size >= 0) {
        g_diskSize = g_size;
    } else {
        const int64_t start = now_ms();
        const int64_t sectors = search_size();
        if (sectors == 0) {
            nbdkit_error("zav: the unit sent no data for LBA 0: give its size with size=");
            return -1;
        }
        g_diskSize = sectors * (int64_t)g_sectorSize;
        nbdkit_debug("zav: the disk holds %" PRId64 " sectors (%" PRId64 " bytes), found in %" PRId64 " ms",
                     sectors, g_diskSize, now_ms() - start);
    }
    g_bReady = true;
    return 0;
}

static void zav_unload(void) {
    if (g_bOpen) {
        if (GetStatus() == ZAV_STATUS_ACTIVE) CancelCurrentOperation();
        Close();
        g_bOpen = false;
    }
    if (g_bLogThread) {
        /* Close flushed the library's lines; the thread takes them and
         * ends before nbdkit unloads its code. */
        const char stop = 1;
        if (write(g_stopFds[1], &stop, 1) == 1) pthread_join(g_logThread, NULL);
        else pthread_detach(g_logThread);
        g_bLogThread = false;
    }
}

static void* zav_open(int readonly) {
    (void)readonly;
    static int handle;
    if (!g_bReady) {
        nbdkit_error("zav: no unit is connected");
        return NULL;
    }
    return &handle;
}

static int64_t zav_get_size(void* handle) {
    (void)handle;
    return g_diskSize;
}

static int zav_can_write(void* handle) {
    (void)handle;
    return 0;
}

/* Every connection would see the same unchanging disk, but the requests
 * are served one at a time anyway, and one client's sequential reads
 * arriving over one connection keep the read-ahead streaming: clients such
 * as nbdcopy then open only one. */
static int zav_can_multi_conn(void* handle) {
    (void)handle;
    return 0;
}

static int zav_block_size(void* handle, uint32_t* minimum, uint32_t* preferred, uint32_t* maximum) {
    (void)handle;
    *minimum = g_sectorSize;
    *preferred = 4096 > g_sectorSize ? 4096 : g_sectorSize;
    *maximum = kMaxReadBytes;
    return 0;
}

static int zav_pread(void* handle, void* buf, uint32_t count, uint64_t offset, uint32_t flags) {
    (void)handle;
    (void)flags;
    if (count == 0) return 0;
    const uint64_t ss = g_sectorSize;
    const int64_t maxSectors = (int64_t)(kMaxReadBytes / ss);
    const int64_t diskSectors = (int64_t)((uint64_t)g_diskSize / ss);
    int64_t first = (int64_t)(offset / ss);
    const int64_t last = (int64_t)((offset + count - 1) / ss);
    /* A read that continues the one before asks the unit for more than it
     * needs, twice as much each time up to kMaxReadBytes: the stream then
     * runs on while nbdkit sends this request's reply. */
    if (first == g_lastEnd) {
        g_aheadSectors = g_aheadSectors == 0 ? (int64_t)(kFirstAheadBytes / ss) : 2 * g_aheadSectors;
        if (g_aheadSectors > maxSectors) g_aheadSectors = maxSectors;
    } else {
        g_aheadSectors = 0;
    }
    g_lastEnd = -1;
    while (first <= last) {
        const int64_t n = last - first + 1 < maxSectors ? last - first + 1 : maxSectors;
        /* The read-ahead keeps the unit read within kMaxReadBytes and the disk. */
        int64_t ahead = g_aheadSectors < maxSectors - n ? g_aheadSectors : maxSectors - n;
        if (first + n > diskSectors) ahead = 0;
        else if (ahead > diskSectors - (first + n)) ahead = diskSectors - (first + n);
        if (unit_read(first, n, ahead, buf, offset, count, NULL, false) != 0) {
            g_aheadSectors = 0;
            errno = EIO;
            return -1;
        }
        first += n;
    }
    g_lastEnd = last + 1;
    return 0;
}

static struct nbdkit_plugin plugin = {
    .name = "zav",
    .longname = "nbdkit ZAV disk-imaging unit plugin",
    .version = ZAVAPI_VERSION_STRING,
    .description = "A ZAV unit's disk as a read-only export",
    .config = zav_config,
    .config_complete = zav_config_complete,
    .config_help =
        "unit=N                 Index of the listed unit (default 0).\n"
        "address=A.B.C.D        The unit at this address instead.\n"
        "size=BYTES             The disk's size (default: asked of the unit).\n"
        "sector-size=512|1      Bytes per unit read (default 512).\n"
        "timeout=SECONDS        A read fails after this long without data (30).\n"
        "wait=SECONDS           How long to wait for the unit at start (5).",
    .after_fork = zav_after_fork,
    .unload = zav_unload,
    .open = zav_open,
    .get_size = zav_get_size,
    .can_write = zav_can_write,
    .can_multi_conn = zav_can_multi_conn,
    .block_size = zav_block_size,
    .pread = zav_pread,
    .errno_is_preserved = 1,
};

NBDKIT_REGISTER_PLUGIN(plugin)
