/* A host's whole road through the exports, without the C runtime (so that
 * the freestanding MSVC-target host can use it too): open, wait for unit 0's
 * announcement, connect, read ZAV_CHECK_SECTORS sectors from LBA 0, drain
 * and check every block against zavsim's generated disk, close.
 *
 * zav_read_check() returns 0 when every sector arrived in order and equal to
 * the disk of a unit started with --pattern-seed ZAV_CHECK_SEED, otherwise
 * the number of the step that failed (see the enum). Every wait is bounded. */
#ifndef ZAV_READ_CHECK_H
#define ZAV_READ_CHECK_H

#include <stdint.h>

#include "ZavAPI.h"

#define ZAV_CHECK_SEED 20261223u
#define ZAV_CHECK_SECTORS 4096

enum {
    ZAV_CHECK_OPEN = 10,       /* Open did not return 1 */
    ZAV_CHECK_NO_UNIT = 11,    /* no announcement within about 5 s */
    ZAV_CHECK_CONNECT = 12,    /* ConnectToZAV(0) did not return 1 */
    ZAV_CHECK_REQUEST = 13,    /* AccessData did not return 0 */
    ZAV_CHECK_TIMEOUT = 14,    /* still active after about 60 s: cancelled */
    ZAV_CHECK_STATUS = 15,     /* the read ended with a result other than 0 */
    ZAV_CHECK_ORDER = 16,      /* a block out of order or of another sector size */
    ZAV_CHECK_DATA = 17,       /* a byte differs from the disk */
    ZAV_CHECK_SHORT = 18,      /* fewer sectors than asked for */
};

/* zavsim's generated disk: the little-endian word at byte offset o is
 * splitmix64(o / 8 ^ seed). */
static uint64_t zav_check_word(uint64_t index) {
    uint64_t z = (index ^ ZAV_CHECK_SEED) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

static int zav_check_block(const ZavDataBlock* b, int64_t expected_lba) {
    if (b->qwLba != expected_lba || b->dwSectorSize != 512 || b->qwCount < 1 || b->qwCount > 128)
        return ZAV_CHECK_ORDER;
    uint64_t first = (uint64_t)b->qwLba * 512u;
    uint64_t bytes = (uint64_t)b->qwCount * 512u;
    for (uint64_t i = 0; i < bytes; ++i) {
        uint64_t o = first + i;
        uint8_t want = (uint8_t)(zav_check_word(o / 8) >> (8 * (o % 8)));
        if (b->bData[i] != want) return ZAV_CHECK_DATA;
    }
    return 0;
}

static int zav_read_check(void) {
    if (Open() != 1) return ZAV_CHECK_OPEN;
    /* No operation is active: each wait runs out after 25 ms. */
    for (int i = 0; i < 200 && GetNumberOfZAVs() < 1; ++i) WaitForStatusChange(25);
    int rc = 0;
    if (GetNumberOfZAVs() < 1) rc = ZAV_CHECK_NO_UNIT;
    else if (ConnectToZAV(0) != 1) rc = ZAV_CHECK_CONNECT;
    if (rc) { Close(); return rc; }

    RemoveAllBlocks();
    if (AccessData(1, 0, 0, ZAV_CHECK_SECTORS, 0, 0, 512, 0) != 0) { Close(); return ZAV_CHECK_REQUEST; }
    int64_t next = 0;
    uint32_t status = ZAV_STATUS_ACTIVE;
    for (int round = 0; round < 1200 && status == ZAV_STATUS_ACTIVE; ++round) {
        /* The status first: the blocks that close before the end are all queued by then. */
        status = WaitForStatusChange(50);
        const ZavDataBlock* b;
        while ((b = GetFirstBlock()) != 0) {
            int bad = rc ? 0 : zav_check_block(b, next);
            if (bad) rc = bad;
            next += b->qwCount;
            RemoveFirstBlock();
        }
    }
    if (status == ZAV_STATUS_ACTIVE) {
        CancelCurrentOperation();
        rc = ZAV_CHECK_TIMEOUT;
    } else if (!rc && status != ZAV_STATUS_OK) {
        rc = ZAV_CHECK_STATUS;
    } else if (!rc && next != ZAV_CHECK_SECTORS) {
        rc = ZAV_CHECK_SHORT;
    }
    Close();
    return rc;
}

#endif /* ZAV_READ_CHECK_H */
