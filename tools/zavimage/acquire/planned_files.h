// Every file an acquisition writes, named before it writes any, and the
// reservation of those names: each created exclusively (never through a
// link) before the first byte, so that no acquisition writes over a file it
// does not own, nor two acquisitions share a name. The lab page reserves the
// names of an acquisition it starts in the same way.
#pragma once

#include <string>
#include <vector>

#include "image/image_sink.h"

namespace zavimage {

enum class FileRole {
    Image,        // a raw image or one of its numbered segments
    EwfSegment,   // an E01 segment (named when the set is finished)
    WorkingCopy,  // the raw copy an E01 is written from (IMAGE.E01.part)
    Staging,      // the folder an E01's segments are written in (a folder)
    Map,
    Status,
    Record,       // IMAGE.json
    RecordText,   // IMAGE.txt
    Page,         // IMAGE.html
    Log,
    SpaceReserve,
    Temporary,    // a file written whole and renamed over one of the above
};

// "image", "E01 segment", "working copy", ...
const char* file_role_name(FileRole role);

struct PlannedFile {
    std::string path;
    FileRole role;
};

std::string log_path_for(const std::string& image);
std::string page_path_for(const std::string& image);

// The layout of a new acquisition's image: -o, --format ("raw", "ewf"),
// the range's sectors (512 bytes), --split and --segment-size (0: none /
// the default).
ImageLayout planned_layout(const std::string& output, const std::string& format, int64_t sectors,
                           int64_t split_bytes = 0, int64_t ewf_segment_bytes = 0);

// Every name an acquisition of this layout may write, image files first.
// with_log: the log beside the image (a child acquisition's log is its
// parent's business).
std::vector<PlannedFile> planned_files(const ImageLayout& layout, bool with_log = true);

enum class ReserveMode {
    New,     // every name must be free
    Force,   // a name held by a file of its own is taken over; links and other things are removed
    Resume,  // the acquisition's own files stay; links and other things are refused
    // The names were reserved already (by the lab page, which then starts
    // the acquisition): each must be an empty file of its own (or the empty
    // staging folder), or free.
    Reserved,
};

// Holds the names of one acquisition. Until keep(), it gives back on
// destruction the names it took (the empty files it made); once kept, the
// files are the acquisition's.
class FileReservation {
public:
    FileReservation() = default;
    FileReservation(FileReservation&& other) noexcept;
    FileReservation& operator=(FileReservation&& other) noexcept;
    FileReservation(const FileReservation&) = delete;
    FileReservation& operator=(const FileReservation&) = delete;
    ~FileReservation();

    // Takes every name in files, in order; throws ToolError (kExitFile)
    // naming the first that cannot be taken, after giving back the others.
    static FileReservation reserve(const std::vector<PlannedFile>& files, ReserveMode mode);

    void keep() { m_created.clear(); }
    const std::vector<PlannedFile>& files() const { return m_files; }

private:
    void give_back() noexcept;
    std::vector<PlannedFile> m_files;
    std::vector<PlannedFile> m_created;  // made by this reservation, given back unless kept
};

}  // namespace zavimage
