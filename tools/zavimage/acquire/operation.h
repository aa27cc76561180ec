// One operation on the connected unit, from AccessData to its end: waiting,
// draining the block queue, cancelling on interrupt or silence.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "ZavAPI.h"
#include "image/block_slice.h"

namespace zavimage {

struct AccessRequest {
    int32_t access;  // 1 read, 3 write, 6 summary map; others pass through
    int64_t lba;
    int64_t count;
    const uint8_t* data = nullptr;  // write data, count * 512 bytes
};

// Receives the blocks of a read as they are taken from the queue, and a call
// after every wait for periodic work (saving state, drawing progress).
class BlockSink {
public:
    virtual ~BlockSink() = default;
    virtual void on_block(const ZavDataBlock& block) = 0;
    virtual void on_tick(std::chrono::steady_clock::time_point last_data) = 0;
};

enum class OperationEnd {
    Ended,        // the status left ZAV_STATUS_ACTIVE; code holds it
    Interrupted,  // SIGINT/SIGTERM; cancelled
    TimedOut,     // silent for longer than the limit; cancelled
};

struct OperationOutcome {
    OperationEnd end;
    uint32_t code;  // status after the end (3 after our own cancel)
};

// timeout: silence limit, measured from the start and from every block
// taken; zero waits without limit. Throws ToolError(kExitLink) when the
// request cannot be sent. Any exception from the sink cancels the operation
// before it propagates. sink may be null (blocks are then discarded).
OperationOutcome run_operation(const AccessRequest& request, BlockSink* sink, std::chrono::seconds timeout);

constexpr int32_t kAccessRead = 1;

// The requests this process has sent the unit through run_operation, by kind:
// the count behind the record's statement that an acquisition sent no write.
// (The library's own repeats of a request are not among them.)
struct RequestCounts {
    int64_t writes = 0;  // ZAV_ACCESS_WRITE
    int64_t reads = 0;   // every other kind (a read, here)
};
RequestCounts requests_sent();

// The word for an operation's end: done, failed, cancelled, interrupted, timeout.
std::string end_word(const OperationOutcome& out);

}  // namespace zavimage
