// Before a resume adds to an image: the unit must still hold the disk the
// image was taken from.
#pragma once

#include <chrono>
#include <string>

#include "image/image_state.h"

namespace zavimage {

// Reads sampled sectors again and compares them with the image; throws
// ToolError (kExitResumeRefused, kExitInterrupted) when they cannot be shown
// equal. note_out says what was compared.
void check_same_disk(ImageState& state, std::chrono::seconds timeout, std::string& note_out);

}  // namespace zavimage
