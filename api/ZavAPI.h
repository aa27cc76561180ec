/* ZavAPI: host interface of the ZAV disk-imaging unit library.
 *
 * Fourteen C functions drive one link to the units on the local network:
 * open the link, list the units that announced themselves, connect to one,
 * run one access operation at a time and take the sectors it returns from a
 * queue of 64 KiB blocks. Every function works on the library's single link;
 * no handle crosses this interface. The header needs no system header beyond
 * <stdint.h> and compiles as C or C++. */
#ifndef ZAVAPI_H
#define ZAVAPI_H

#include <stddef.h>
#include <stdint.h>

#if defined(ZAVAPI_BUILDING) && !defined(_WIN32)
#define ZAVAPI_EXPORT __attribute__((visibility("default")))
#else
/* Windows exports by name through the module definition file. */
#define ZAVAPI_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A unit's announcement, exactly as the unit sent it (632 bytes). The four
 * texts are zero-terminated within their fields when the unit behaves; a
 * careful host bounds them by the field widths anyway. */
typedef struct ZavInfo {
    char szZavText1[17];
    char szZavText2[33];
    char szSourceText1[41];
    char szSourceText2[541]; /* text, then unit-defined bytes */
} ZavInfo;

/* One block of consecutive units handed out by GetFirstBlock (65688 bytes). */
typedef struct ZavDataBlock {
    int64_t qwLba;          /* first unit's LBA */
    int64_t qwCount;        /* units in the block */
    uint32_t dwSectorSize;  /* bytes per unit, 1 to 65535 */
    uint8_t bStatus[128];   /* status byte of unit i (not for 1-byte units) */
    uint8_t bData[65536];   /* unit i at offset i * dwSectorSize */
    uint8_t reserved[4];
} ZavDataBlock;

#if defined(__cplusplus)
static_assert(sizeof(ZavInfo) == 632, "ZavInfo is 632 bytes");
static_assert(sizeof(ZavDataBlock) == 65688, "ZavDataBlock is 65688 bytes");
static_assert(alignof(ZavDataBlock) == 8, "ZavDataBlock is 8-byte aligned");
static_assert(offsetof(ZavDataBlock, qwCount) == 8, "layout");
static_assert(offsetof(ZavDataBlock, dwSectorSize) == 16, "layout");
static_assert(offsetof(ZavDataBlock, bStatus) == 20, "layout");
static_assert(offsetof(ZavDataBlock, bData) == 148, "layout");
static_assert(offsetof(ZavDataBlock, reserved) == 65684, "layout");
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
_Static_assert(sizeof(ZavInfo) == 632, "ZavInfo is 632 bytes");
_Static_assert(sizeof(ZavDataBlock) == 65688, "ZavDataBlock is 65688 bytes");
#endif

/* Status codes of GetStatus / WaitForStatusChange. Any other value is the
 * unit's own result code of the last operation. */
#define ZAV_STATUS_OK 0u
#define ZAV_STATUS_CANCELLED 3u
#define ZAV_STATUS_ACTIVE 4u
/* The library's own: a read ended without any of its sectors although the
 * unit reported success, after asking the unit again. Outside the 16-bit
 * range of the units' codes. */
#define ZAV_STATUS_NO_DATA 0x10001u

/* Results of the request functions besides 0 and a Windows Sockets error. */
#define ZAV_RESULT_BAD_SECTOR_SIZE 12u
#define ZAV_RESULT_BAD_COUNT 87u /* ERROR_INVALID_PARAMETER */

/* Access kinds the library itself knows; any other is passed to the unit. */
#define ZAV_ACCESS_WRITE 3
#define ZAV_ACCESS_SUMMARY_MAP 6

/* Lifecycle. Open returns 1 when the link is up, -1 otherwise. */
ZAVAPI_EXPORT int32_t Open(void);
ZAVAPI_EXPORT void Close(void);
ZAVAPI_EXPORT uint32_t GetStatus(void);
ZAVAPI_EXPORT uint32_t WaitForStatusChange(uint16_t wMilliseconds);

/* Discovery and the choice of a unit. */
ZAVAPI_EXPORT uint32_t RefreshAvailableZAVs(void);
ZAVAPI_EXPORT int64_t GetNumberOfZAVs(void);
ZAVAPI_EXPORT int32_t GetZavInfo(uint32_t dwIndex, ZavInfo* pInfo);
ZAVAPI_EXPORT int32_t ConnectToZAV(uint32_t dwIndex);

/* Operations. pData, when given, holds qwCount * wSectorSize bytes and
 * stays readable until the operation has ended. */
ZAVAPI_EXPORT uint32_t AccessData(int32_t nAccess, uint16_t wParam, int64_t qwLba, int64_t qwCount,
                                  uint16_t wFlags, uint8_t bParam, uint16_t wSectorSize,
                                  const uint8_t* pData);
ZAVAPI_EXPORT uint32_t CancelCurrentOperation(void);

/* Block queue. A pointer from GetFirstBlock stays valid until the next
 * RemoveFirstBlock or RemoveAllBlocks. */
ZAVAPI_EXPORT const ZavDataBlock* GetFirstBlock(void);
ZAVAPI_EXPORT int64_t GetNumberOfBlocks(void);
ZAVAPI_EXPORT void RemoveFirstBlock(void);
ZAVAPI_EXPORT void RemoveAllBlocks(void);

#ifdef __cplusplus
}
#endif

#endif /* ZAVAPI_H */
