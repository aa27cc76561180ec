// Runs one operation: request, wait loop, queue draining, cancel paths.
#include "acquire/operation.h"

#include <algorithm>
#include <string>

#include "ZavAPI_strerror.h"
#include "errors.h"
#include "platform/platform.h"
#include "report/library_log.h"

namespace zavimage {
namespace {

using Clock = std::chrono::steady_clock;

// Waits are short so that blocks are drained and progress drawn promptly;
// the status-change event only fires at the end of the operation. While
// data flow, a drain every 10 ms keeps the queue within the blocks the
// library keeps for reuse (4 MiB, some 30 ms of a fast unit), so its
// memory is not freed and faulted in again.
constexpr uint16_t kWaitWhileDataMs = 10;
constexpr uint16_t kWaitIdleMs = 250;

RequestCounts g_sent;  // only the thread that runs operations touches it

// Takes every closed block off the queue; true if there was any.
bool drain(BlockSink* sink) {
    bool any = false;
    while (const ZavDataBlock* block = GetFirstBlock()) {
        any = true;
        if (sink) sink->on_block(*block);
        RemoveFirstBlock();
    }
    return any;
}

}  // namespace

RequestCounts requests_sent() { return g_sent; }

namespace {

// A write hands back no blocks: its progress is each chunk the library
// sends once the unit acknowledged the one before (its log lines).
Clock::time_point last_activity(const AccessRequest& req, Clock::time_point last_data) {
    if (req.access != ZAV_ACCESS_WRITE) return last_data;
    return std::max(last_data, library_log::requests().last_new);
}

}  // namespace

OperationOutcome run_operation(const AccessRequest& req, BlockSink* sink, std::chrono::seconds timeout) {
    // Counted before the call: a request that may have left counts.
    ++(req.access == ZAV_ACCESS_WRITE ? g_sent.writes : g_sent.reads);
    const uint32_t sent = AccessData(req.access, 0, req.lba, req.count, 0, 0, kSectorSize, req.data);
    if (sent != 0)
        throw ToolError(kExitLink, "the request could not be sent to the unit (error " + std::to_string(sent) + ": " +
                                       zavapi_strerror(sent) + ")");

    auto last_data = Clock::now();
    bool data_flowing = false;
    try {
        for (;;) {
            const uint32_t status = WaitForStatusChange(data_flowing ? kWaitWhileDataMs : kWaitIdleMs);
            data_flowing = drain(sink);
            if (data_flowing) last_data = Clock::now();
            if (status != ZAV_STATUS_ACTIVE) {
                // Blocks closed just before the end are on the queue by now.
                if (drain(sink)) last_data = Clock::now();
                if (sink) sink->on_tick(last_data);
                return {OperationEnd::Ended, status};
            }
            if (sink) sink->on_tick(last_data);

            OperationEnd reason = OperationEnd::Ended;
            if (platform::interrupt_requested()) reason = OperationEnd::Interrupted;
            else if (timeout.count() > 0 && Clock::now() - last_activity(req, last_data) > timeout)
                reason = OperationEnd::TimedOut;
            if (reason != OperationEnd::Ended) {
                CancelCurrentOperation();
                if (drain(sink)) last_data = Clock::now();
                if (sink) sink->on_tick(last_data);
                return {reason, GetStatus()};
            }
        }
    } catch (...) {
        CancelCurrentOperation();
        throw;
    }
}

std::string end_word(const OperationOutcome& out) {
    switch (out.end) {
        case OperationEnd::Interrupted: return "interrupted";
        case OperationEnd::TimedOut: return "timeout";
        case OperationEnd::Ended: break;
    }
    if (out.code == ZAV_STATUS_OK) return "done";
    return out.code == ZAV_STATUS_CANCELLED ? "cancelled" : "failed";
}

}  // namespace zavimage
