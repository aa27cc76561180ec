// The fourteen exports, all working on the library's one stream object. No
// exception crosses this boundary.
#include <atomic>
#include <mutex>

#include "api/ZavAPI.h"
#include "api/global.h"
#include "link/log.h"
#include "link/stream.h"

namespace {

CZavDataStrm g_ZavDataStrm;

// The library holds at most one Windows Sockets reference, from a
// successful Open to the next Close, so a Close after a failed Open or a
// second Close never releases a reference the host itself holds.
std::atomic<bool> g_bHoldsNet{false};

// Open and Close change the socket and the worker threads: two at once, from
// two host threads, would start or join the same thread twice.
std::mutex g_OpenClose;

}  // namespace

CZavDataStrm& TheZavDataStrm() { return g_ZavDataStrm; }
bool ZavHoldsNetReference() { return g_bHoldsNet.load(); }

extern "C" {

int32_t Open(void) {
    try {
        std::lock_guard<std::mutex> serial(g_OpenClose);
        ZavLogConfigure();
        ZavLog("Opening... ");
        if (!g_bHoldsNet.load()) {
            const int error = sys::NetStartup();
            if (error != 0) {
                ZavLog("WSAStartup failed with error %d\n", error);
                return -1;
            }
            g_bHoldsNet.store(true);
        }
        if (!g_ZavDataStrm.Start()) {
            ZavLog("CZavDataStrm failed to open\n");
            sys::NetCleanup();
            g_bHoldsNet.store(false);
            return -1;
        }
        ZavLog("Opening Completed\n");
        return 1;
    } catch (...) {
        return -1;
    }
}

void Close(void) {
    try {
        std::lock_guard<std::mutex> serial(g_OpenClose);
        ZavLog("Closing... ");
        g_ZavDataStrm.Stop();
        if (g_bHoldsNet.exchange(false)) sys::NetCleanup();
        ZavLog("Closing completed\n");
    } catch (...) {
    }
}

uint32_t GetStatus(void) { return g_ZavDataStrm.GetStatus(); }

uint32_t WaitForStatusChange(uint16_t wMilliseconds) {
    return g_ZavDataStrm.WaitForStatusChange(wMilliseconds);
}

uint32_t RefreshAvailableZAVs(void) {
    try {
        return g_ZavDataStrm.SendDiscoverService();
    } catch (...) {
        return sys::kWsaEinval;
    }
}

int64_t GetNumberOfZAVs(void) { return g_ZavDataStrm.GetNumberOfZAVs(); }

int32_t GetZavInfo(uint32_t dwIndex, ZavInfo* pInfo) {
    return g_ZavDataStrm.GetZavInfo(dwIndex, pInfo) ? 1 : 0;
}

int32_t ConnectToZAV(uint32_t dwIndex) { return g_ZavDataStrm.ConnectToZAV(dwIndex) ? 1 : 0; }

uint32_t AccessData(int32_t nAccess, uint16_t wParam, int64_t qwLba, int64_t qwCount,
                    uint16_t wFlags, uint8_t bParam, uint16_t wSectorSize, const uint8_t* pData) {
    try {
        return g_ZavDataStrm.AccessData(nAccess, wParam, qwLba, qwCount, wFlags, bParam,
                                        wSectorSize, pData);
    } catch (...) {
        return sys::kWsaEinval;
    }
}

uint32_t CancelCurrentOperation(void) {
    try {
        return g_ZavDataStrm.CancelCurrentOperation();
    } catch (...) {
        return sys::kWsaEinval;
    }
}

const ZavDataBlock* GetFirstBlock(void) { return g_ZavDataStrm.Blocks().GetFirstBlock(); }

int64_t GetNumberOfBlocks(void) { return g_ZavDataStrm.Blocks().GetNumberOfBlocks(); }

void RemoveFirstBlock(void) { g_ZavDataStrm.Blocks().RemoveFirstBlock(); }

void RemoveAllBlocks(void) { g_ZavDataStrm.Blocks().RemoveAllBlocks(); }

}  // extern "C"
