// IMAGE.html: the acquisition report for the case file, built from the
// record. It opens with the case fields and the verdict, then the
// verification, the evidence disk, every session (UTC, with the examiner's
// offset), the tool and library, the map, the bad and unread runs in LBA and
// byte offsets, the hashes and the unit. Printed, the page fits the paper's
// width (the map is scaled to it), every page repeats a header with the case
// number and "page x of y", and the last page leaves a signature line.
// Nothing is loaded from elsewhere: no script, no external style, font or
// picture.
#pragma once

#include <string>

#include "image/sector_map.h"
#include "report/record.h"

namespace zavimage {

// map: the sector states the record's counts come from.
std::string render_case_report(const AcquisitionRecord& record, const SectorMap& map);

// "2026-12-23 13:55:25 UTC", and with an offset "+01:00" the local time too:
// "2026-12-23 13:55:25 UTC (14:55:25 local time, UTC+01:00)".
std::string utc_display(const std::string& iso_utc, const std::string& utc_offset);

// Text as a CSS string literal, quotes included.
std::string css_string(const std::string& text);

}  // namespace zavimage
