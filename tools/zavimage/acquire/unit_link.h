// The library's link as zavimage uses it: Open/Close as a scope, waiting for
// announcements, choosing a unit, and the unit's identifying texts.
#pragma once

#include <cstdint>
#include <vector>

#include "ZavAPI.h"
#include "image/sector_map.h"

namespace zavimage {

// Opens the library's link for the life of the object. Throws ToolError
// (kExitLink) when Open fails.
class LinkScope {
public:
    LinkScope();
    ~LinkScope();
    LinkScope(const LinkScope&) = delete;
    LinkScope& operator=(const LinkScope&) = delete;
};

// The four texts of an announcement, each bounded by its field width.
UnitIdentity identity_of(const ZavInfo& info);

// Polls GetNumberOfZAVs until more than min_index units are listed or wait_ms
// have passed, asking the units to announce themselves again every 300 ms;
// returns the number listed.
int64_t wait_for_units(int64_t min_index, int wait_ms);

// Waits for unit `index`, connects to it and returns its texts. Throws
// ToolError with kExitNoUnit or kExitBadIndex. After expect_unit(), the unit
// is the one with these texts, at whatever index this process lists it.
UnitIdentity connect_unit(uint32_t index, int wait_ms);
void expect_unit(const UnitIdentity& identity);

}  // namespace zavimage
