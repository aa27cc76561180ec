// The E01 image format behind ImageSink. Blocks may arrive in any order and a
// resume must be able to read back what it has, while an E01 can only be
// written from its start onwards: so the bytes go to a raw working copy
// (BASE.E01.part, the journal that the map describes) and from it into the
// E01 in order, as far as they have arrived without a gap. close() finishes
// the E01 (the rest of the working copy, the digests, the error list), moves
// its segments from the staging folder to their names, and
// removes the working copy once the map has no sector left unread; an
// unfinished acquisition keeps it, and --resume continues there and writes
// the E01 again from it at the end.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "image/image_sink.h"

namespace zavimage {

// "disk" and "disk.E01" both name the set disk.E01, disk.E02, ...
std::string ewf_base_name(const std::string& path);
std::string ewf_working_copy(const std::string& path);
// The folder libewf writes the segments in (as disk.E01, ... inside it)
// until the set is finished; only then do they take their names beside the
// image, so an acquisition cut short (even killed) leaves no E01 to open.
std::string ewf_staging_folder(const std::string& path);
// The segment names the set may take: as many as the range needs
// uncompressed with libewf's tables, the most it takes in any compression.
std::vector<std::string> ewf_planned_segments(const ImageLayout& layout);
// The planned segments and the working copy.
std::vector<std::string> ewf_image_files(const ImageLayout& layout);
// The media size a finished E01 set records; FileError if it cannot be opened.
int64_t ewf_media_bytes(const std::string& path);
// Throws platform::FileError naming a case text an E01 header cannot hold.
void check_ewf_case_fields(const CaseFields& fields);
std::unique_ptr<ImageSink> create_ewf_image(const ImageLayout& layout);
std::unique_ptr<ImageSink> open_ewf_image(const ImageLayout& layout, bool writable);

}  // namespace zavimage
