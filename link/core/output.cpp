// The core's output of one call.
#include "link/core/output.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zavcore {

CoreOutput::CoreOutput()
    : m_items(new OutItem[kItems]), m_text(new char[kTextBytes]), m_data(new uint8_t[kDataBytes]) {}

OutItem* CoreOutput::Push(OutItem::Kind kind) {
    if (m_nItems == kItems) return nullptr;
    OutItem& item = m_items[m_nItems++];
    item = OutItem{};
    item.kind = kind;
    return &item;
}

uint32_t CoreOutput::PutText(const char* text, size_t length) {
    const size_t n = std::min(length, kTextBytes - m_nText);
    std::memcpy(m_text.get() + m_nText, text, n);
    const uint32_t at = uint32_t(m_nText);
    m_nText += n;
    return at;
}

void CoreOutput::Log(const char* format, va_list args) {
    char line[kLineBytes + 1];
    const int n = std::vsnprintf(line, sizeof line, format, args);
    if (n <= 0) return;
    const size_t length = std::min(size_t(n), kLineBytes);
    // Once the items run short (a summary map of many entries), text right
    // behind the last item's text joins it: one write, the same bytes.
    if (m_nItems > kItems - kItemsKeptSpare) {
        OutItem& last = m_items[m_nItems - 1];
        if (last.kind == OutItem::Kind::Log && last.offset + last.length == m_nText) {
            const size_t before = m_nText;
            PutText(line, length);
            last.length += uint32_t(m_nText - before);
            return;
        }
    }
    if (m_nItems == kItems) return;
    const uint32_t at = PutText(line, length);
    OutItem* item = Push(OutItem::Kind::Log);
    item->offset = at;
    item->length = uint32_t(m_nText - at);
}

bool CoreOutput::Datagram(const sys::SockAddrIn& to, const uint8_t* bytes, size_t length, SentFor sentFor,
                          uint32_t id, const char* success) {
    const size_t successLength = success != nullptr ? std::strlen(success) : 0;
    if (m_nItems == kItems || length > kDataBytes - m_nData || successLength > kTextBytes - m_nText)
        return false;
    OutItem* item = Push(OutItem::Kind::Datagram);
    item->to = to;
    item->sentFor = sentFor;
    item->id = id;
    item->offset = uint32_t(m_nData);
    item->length = uint32_t(length);
    std::memcpy(m_data.get() + m_nData, bytes, length);
    m_nData += length;
    item->successOffset = PutText(success != nullptr ? success : "", successLength);
    item->successLength = uint32_t(successLength);
    return true;
}

void CoreOutput::Run(const SectorRun& run, bool close) {
    if (OutItem* item = Push(OutItem::Kind::Run)) {
        item->run = run;
        item->close = close;
    }
}

void CoreOutput::WindowRun(ReadWindow& window, int64_t lba, int64_t count, bool close) {
    if (OutItem* item = Push(OutItem::Kind::WindowRun)) {
        item->window = &window;
        item->run.qwLba = lba;
        item->run.qwCount = count;
        item->close = close;
    }
}

void CoreOutput::Announced(const sys::SockAddrIn& from, const ZavInfo& info) {
    if (m_nItems == kItems || sizeof info > kDataBytes - m_nData) return;
    OutItem* item = Push(OutItem::Kind::Announced);
    item->to = from;
    item->offset = uint32_t(m_nData);
    item->length = uint32_t(sizeof info);
    std::memcpy(m_data.get() + m_nData, &info, sizeof info);
    m_nData += sizeof info;
}

}  // namespace zavcore
