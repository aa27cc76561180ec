// Builders of a unit's datagrams; every byte not given a value is 0.
#include "peer/wire.h"

#include <algorithm>

namespace peer {

namespace {
void PutText(uint8_t* field, size_t width, std::string_view text) {
    // One byte of the field is held back for the terminator: a 20-character text in a 17-byte
    // field keeps its first 16.
    const size_t n = std::min(text.size(), width - 1);
    std::memcpy(field, text.data(), n);
    // The rest of the field, terminator included, was zeroed by the caller.
}
}  // namespace

size_t BuildAnnouncement(const AnnounceTexts& texts, uint8_t* out) {
    std::memset(out, 0, kAnnounceSize);
    WriteHeader(out, uint16_t(kAnnounceSize), type::kZavInfo);
    uint8_t* info = out + kHeaderSize;
    constexpr size_t kSource2At = kText1Width + kText2Width + kSource1Width;
    PutText(info, kText1Width, texts.text1);
    PutText(info + kText1Width, kText2Width, texts.text2);
    PutText(info + kText1Width + kText2Width, kSource1Width, texts.source1);
    PutText(info + kSource2At, kSource2Width, texts.source2);
    // The first byte after source2's terminator: 92 for an empty text (91 + 0 + 1), 632 for one
    // that fills its field, which leaves no tail to write.
    const size_t tailAt = kSource2At + std::min(texts.source2.size(), kSource2Width - 1) + 1;
    if (texts.tail != 0 && tailAt < kZavInfoSize)
        std::memset(info + tailAt, texts.tail, kZavInfoSize - tailAt);
    return kAnnounceSize;
}

// The key in bytes 0 to 3 and the command in byte 4 stay plain; the words cover bytes 5 to 284. As
// XOR undoes itself, a second call decodes the record.
void XorFwRecord(uint8_t* record) {
    const uint32_t key = Get32(record);
    for (size_t i = 0; i < 70; ++i) {
        uint8_t* w = record + 5 + 4 * i;
        Put32(w, Get32(w) ^ key);
    }
}

size_t BuildFwService(const FwService& fw, uint8_t* out) {
    std::memset(out, 0, kFwDatagramSize);
    WriteHeader(out, uint16_t(kFwDatagramSize), type::kFwService);
    uint8_t* rec = out + kHeaderSize;
    Put32(rec, fw.key);
    rec[4] = uint8_t(fw.cmd);
    Put64(rec + 5, fw.param1);
    Put64(rec + 13, fw.param2);
    Put64(rec + 21, fw.result1);
    Put64(rec + 29, fw.data);
    // Comes last, since fields stored after it would go out unencoded.
    XorFwRecord(rec);
    return kFwDatagramSize;
}

size_t PutSummaryEntries(const SummaryEntry* entries, size_t count, uint8_t* out) {
    for (size_t i = 0; i < count; ++i, out += kSummaryEntrySize) {
        Put64(out, uint64_t(entries[i].value));
        out[8] = entries[i].code;
    }
    return count * kSummaryEntrySize;
}

size_t BuildSummaryMap(const Record& reply, const SummaryEntry* entries, size_t count,
                       uint8_t* out) {
    // Leaves room for the terminating entry: at most 172 of 173 places are taken, so the longest
    // reply is 36 + 173 * 9 = 1593 bytes.
    count = std::min(count, kMaxSummaryEntries - 1);
    const size_t length = kRecordEnd + (count + 1) * kSummaryEntrySize;
    WriteRecord(reply, uint16_t(length), out);
    uint8_t* p = out + kRecordEnd + PutSummaryEntries(entries, count, out + kRecordEnd);
    const SummaryEntry end;
    PutSummaryEntries(&end, 1, p);
    return length;
}

}  // namespace peer
