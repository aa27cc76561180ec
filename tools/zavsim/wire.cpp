// Builders of the unit's datagrams; every byte not given a value is 0.
#include "wire.h"

#include <algorithm>
#include <cstring>

namespace zavsim::wire {

void WriteHeader(uint8_t* buf, uint16_t length, uint8_t type) {
  buf[0] = kProtocol;
  Put16(buf + 1, length);
  buf[3] = 0;
  // The type is widened to 16 bits, so byte 5 is always 0; together with bytes 3 and 6 this sets
  // the whole header even in an uncleared buffer.
  Put16(buf + 4, type);
  buf[6] = 0;
}

// The fields cover bytes 7 to 35 without a gap, so buf needs no clearing first.
void EncodeStrm(const StrmDrvPkt& pkt, uint8_t* buf, uint16_t length) {
  WriteHeader(buf, length, PktType_StrmDrv);
  buf[kOffCmd] = pkt.bCmd;
  buf[kOffAccess] = pkt.bAccess;
  Put16(buf + kOffFlags, pkt.wFlags);
  Put64(buf + kOffLba, static_cast<uint64_t>(pkt.qwLba));
  Put64(buf + kOffCount, static_cast<uint64_t>(pkt.qwCount));
  Put16(buf + kOffParam, pkt.wParam);
  buf[kOffBParam] = pkt.bParam;
  buf[kOffStatus0] = pkt.bStatus0;
  buf[kOffStatus1] = pkt.bStatus1;
  Put16(buf + kOffSectorSize, pkt.wSectorSize);
  Put16(buf + kOffError, pkt.wError);
}

// Skips the header, so the caller must already know that this is a type-6 datagram.
StrmDrvPkt DecodeStrm(const uint8_t* buf) {
  StrmDrvPkt p;
  p.bCmd = buf[kOffCmd];
  p.bAccess = buf[kOffAccess];
  p.wFlags = Get16(buf + kOffFlags);
  p.qwLba = static_cast<int64_t>(Get64(buf + kOffLba));
  p.qwCount = static_cast<int64_t>(Get64(buf + kOffCount));
  p.wParam = Get16(buf + kOffParam);
  p.bParam = buf[kOffBParam];
  p.bStatus0 = buf[kOffStatus0];
  p.bStatus1 = buf[kOffStatus1];
  p.wSectorSize = Get16(buf + kOffSectorSize);
  p.wError = Get16(buf + kOffError);
  return p;
}

namespace {
void PutText(uint8_t* field, size_t width, std::string_view text) {
  // One byte stays free for the terminator: a 17-byte field takes at most 16 characters. A width
  // of 0 would wrap around.
  const size_t n = std::min(text.size(), width - 1);
  std::memcpy(field, text.data(), n);
  // The rest of the field, terminator included, was zeroed by the caller.
}
}  // namespace

size_t BuildAnnouncement(const AnnounceTexts& texts, uint8_t* buf) {
  std::memset(buf, 0, kAnnounceSize);
  WriteHeader(buf, static_cast<uint16_t>(kAnnounceSize), PktType_ZavInfo);
  uint8_t* info = buf + kHeaderSize;
  // The fields start at 0, 17, 50 and 91 and end at 632, exactly kZavInfoSize.
  PutText(info, kText1Width, texts.text1);
  PutText(info + kText1Width, kText2Width, texts.text2);
  PutText(info + kText1Width + kText2Width, kSource1Width, texts.source1);
  PutText(info + kText1Width + kText2Width + kSource1Width, kSource2Width, texts.source2);
  return kAnnounceSize;
}

// XOR undoes itself, so a second call decodes. The key and command in bytes 0 to 4 stay readable.
void XorFwRecord(uint8_t* record) {
  const uint32_t key = Get32(record);
  for (size_t i = 0; i < 70; ++i) {
    uint8_t* w = record + 5 + 4 * i;
    Put32(w, Get32(w) ^ key);
  }
}

size_t BuildFwService(const FwService& fw, uint8_t* buf) {
  std::memset(buf, 0, kFwDatagramSize);
  WriteHeader(buf, static_cast<uint16_t>(kFwDatagramSize), PktType_FwService);
  uint8_t* rec = buf + kHeaderSize;
  Put32(rec, fw.key);
  rec[4] = static_cast<uint8_t>(fw.cmd);
  Put64(rec + 5, fw.param1);
  Put64(rec + 13, fw.param2);
  Put64(rec + 21, fw.result1);
  Put64(rec + 29, fw.data);
  // Must come last, as it reads the key from the record and covers all the fields after the
  // command.
  XorFwRecord(rec);
  return kFwDatagramSize;
}

size_t BuildSummaryMap(const StrmDrvPkt& reply, const SummaryEntry* entries, size_t count,
                       uint8_t* buf) {
  // Leaves room for the terminator: 172 entries plus one give 36 + 173 * 9 = 1593 bytes, within
  // 1600. Further entries are dropped silently.
  count = std::min(count, kMaxSummaryEntries - 1);
  const size_t length = kStrmDatagramSize + (count + 1) * kSummaryEntrySize;
  EncodeStrm(reply, buf, static_cast<uint16_t>(length));
  uint8_t* p = buf + kStrmDatagramSize;
  for (size_t i = 0; i < count; ++i, p += kSummaryEntrySize) {
    Put64(p, static_cast<uint64_t>(entries[i].value));
    p[8] = entries[i].code;
  }
  // Written explicitly because buf was not cleared; with count 0 it directly follows the record,
  // giving 45 bytes.
  Put64(p, 0);
  p[8] = 0;
  return length;
}

}  // namespace zavsim::wire
