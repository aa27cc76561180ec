// What the protocol core decided in one call, in the order it decided it:
// log text, datagrams to send, sector runs for the block queue, the start
// and the end of an operation, a unit's announcement. The core only
// appends; whoever drives it takes the items after the call and carries
// them out in order (link/core/core_driver.h for one thread, the stream for
// the library's threads). Fixed capacity, taken once: no item allocates.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "api/ZavAPI.h"
#include "store/block_array.h"
#include "sys/net_addr.h"

// printf formats, as the library's log takes them (link/log.h).
#if defined(__clang__)
#define ZAV_CORE_PRINTF printf
#else
#define ZAV_CORE_PRINTF gnu_printf
#endif

namespace zavcore {

class ReadWindow;

// What a datagram was sent for: its report (CLinkCore::Sent) finishes what
// sending it started.
enum class SentFor : uint8_t {
    Start,       // the request of AccessData: the operation starts once it went out
    Cancel,      // the Cancel request: the operation ends once it went out
    Discover,    // the broadcast DiscoverService request
    Request,     // a repeat of the current request
    Chunk,       // a copy of a write's chunk
    Status,      // a Status request
    StartProbe,  // ... a write's first, before it counts acknowledgements
    FenceProbe,  // ... a write's, before its next chunk or its end
};

struct OutItem {
    enum class Kind : uint8_t {
        Log,         // text
        Datagram,    // bytes to `to`; then `success` text when sent, else the failure line
        Run,         // run, close: the block queue's AppendData
        WindowRun,   // the units [run.qwLba, +run.qwCount) of `window`, two at a time
        CloseBlock,  // the block queue's CloseBlock
        Started,     // an operation runs (the active mark)
        Completed,   // the operation ended with `code`
        Announced,   // a unit announced itself: ZavInfo in bytes, from `to`
    };
    Kind kind;
    SentFor sentFor;
    bool close;
    uint32_t id;       // a datagram's, for its report
    uint32_t code;
    uint32_t offset;   // text (Log) or bytes (Datagram, Announced)
    uint32_t length;
    uint32_t successOffset;  // text
    uint32_t successLength;
    sys::SockAddrIn to;
    SectorRun run;
    ReadWindow* window;
};

class CoreOutput {
public:
    static constexpr size_t kItems = 1024;
    static constexpr size_t kTextBytes = 64 << 10;
    static constexpr size_t kDataBytes = 16 << 10;
    // Longest line one log call formats (longer ones are cut).
    static constexpr size_t kLineBytes = 1023;

    CoreOutput();

    size_t Size() const { return m_nItems; }
    bool Empty() const { return m_nItems == 0; }
    const OutItem& operator[](size_t i) const { return m_items[i]; }
    const char* Text(const OutItem& item) const { return m_text.get() + item.offset; }
    const char* SuccessText(const OutItem& item) const { return m_text.get() + item.successOffset; }
    const uint8_t* Bytes(const OutItem& item) const { return m_data.get() + item.offset; }
    void Clear() { m_nItems = m_nText = m_nData = 0; }

    // Formats one log call (one item each while items are plenty).
    void Log(const char* format, va_list args);
    // A datagram; `success`: text that follows it once it went out (may be
    // null). False when no room is left: the datagram is lost.
    bool Datagram(const sys::SockAddrIn& to, const uint8_t* bytes, size_t length, SentFor sentFor,
                  uint32_t id, const char* success);
    void Run(const SectorRun& run, bool close);
    void WindowRun(ReadWindow& window, int64_t lba, int64_t count, bool close);
    void CloseBlock() { Push(OutItem::Kind::CloseBlock); }
    void Started() { Push(OutItem::Kind::Started); }
    void Completed(uint32_t code) {
        if (OutItem* item = Push(OutItem::Kind::Completed)) item->code = code;
    }
    void Announced(const sys::SockAddrIn& from, const ZavInfo& info);

private:
    static constexpr size_t kItemsKeptSpare = 64;
    OutItem* Push(OutItem::Kind kind);
    uint32_t PutText(const char* text, size_t length);

    std::unique_ptr<OutItem[]> m_items;
    std::unique_ptr<char[]> m_text;
    std::unique_ptr<uint8_t[]> m_data;
    size_t m_nItems = 0;
    size_t m_nText = 0;
    size_t m_nData = 0;
};

}  // namespace zavcore
