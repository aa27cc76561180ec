/* The host usage of the README: open, list, connect, read a range, drain
 * blocks, close. Built by the tests to keep the README's example honest. */
#include <stdio.h>
#include "ZavAPI.h"

int main(void) {
    if (Open() != 1) return 1;
    WaitForStatusChange(1500);  /* no operation yet: gives the units time to answer */
    for (int64_t i = 0; i < GetNumberOfZAVs(); ++i) {
        ZavInfo info;
        if (GetZavInfo((uint32_t)i, &info))
            printf("unit %lld: %.17s %.33s\n", (long long)i, info.szZavText1, info.szZavText2);
    }
    if (GetNumberOfZAVs() == 0 || ConnectToZAV(0) != 1) { Close(); return 1; }

    RemoveAllBlocks();
    /* read 2048 sectors of 512 bytes from LBA 0 (access kind 1: a read) */
    if (AccessData(1, 0, 0, 2048, 0, 0, 512, NULL) != 0) { Close(); return 1; }
    uint32_t status;
    do {
        status = WaitForStatusChange(250);
        const ZavDataBlock* b;
        while ((b = GetFirstBlock()) != NULL) {
            /* b->qwCount units from LBA b->qwLba, b->dwSectorSize bytes each, in b->bData */
            printf("block: LBA %lld, %lld sectors\n", (long long)b->qwLba, (long long)b->qwCount);
            RemoveFirstBlock();
        }
    } while (status == ZAV_STATUS_ACTIVE);
    printf("result %u\n", status);  /* 0 success, 3 cancelled, else the unit's code */
    Close();
    return status == 0 ? 0 : 2;
}
