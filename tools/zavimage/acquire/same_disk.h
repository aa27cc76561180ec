// Whether the image still holds what arrived, and the unit still the disk it
// came from: before a resume adds to an image, and after the unit fell silent
// in the middle of a read (it may have come back with another disk).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "image/image_state.h"
#include "image/sector_map.h"

namespace zavimage {

// Before a resume:
//  1. every window whose digest the map keeps is read from the image file
//     and hashed again: a difference means the file changed after the data
//     were written (refused);
//  2. the sectors received but in no checked window (where the last session
//     stopped) are read again from the unit and compared with the image, up
//     to a bound;
//  3. a spread sample of the checked windows is read again from the unit and
//     compared with the image.
// Throws ToolError (kExitResumeRefused, kExitInterrupted); note_out says what
// was checked.
void check_resume(ImageState& state, std::chrono::seconds timeout, std::string& note_out);

// After a silence of the unit mid-read: a spread sample of the sectors that
// arrived before it (LBAs below before_end), and of all of them, read again
// and compared with the image. False, with note_out saying where, when the
// unit's data differ or do not arrive.
bool unit_still_holds_image(ImageState& state, int64_t before_end, std::chrono::seconds timeout,
                            std::string& note_out);

}  // namespace zavimage
