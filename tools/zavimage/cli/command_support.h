// What the commands share: their checks of the unit and range options, the
// exit code and word for an operation's end, and how a unit is described.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "acquire/operation.h"
#include "cli/options.h"
#include "image/block_slice.h"
#include "image/sector_map.h"

namespace zavimage {

constexpr int kDefaultTimeoutS = 60;
// Largest sector count whose byte offsets fit a signed 64-bit number.
constexpr int64_t kMaxSectorEnd = std::numeric_limits<int64_t>::max() / kSectorSize;

uint32_t require_unit(const Options& o);
void check_range(int64_t lba, int64_t count);
std::chrono::seconds timeout_of(const Options& o, int fallback);

// "0 (success)", "3 (cancelled)", "257 (the read touched a bad sector)": the code
// with zavapi_strerror's text.
std::string result_text(uint32_t code);
// A unit's text, bounded and escaped (its bytes are untrusted), without quotes.
std::string display_text(const std::string& raw);

// Exit code and progress word for an operation that did not end with 0;
// says why on standard error.
int exit_for(const OperationOutcome& out, std::string& word);

void describe_unit(uint32_t index, const UnitIdentity& u);

}  // namespace zavimage
