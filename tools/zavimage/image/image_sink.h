// Where the bytes of an acquisition go: the image output behind one small
// interface, so that the read path, resume, verify and the record need not
// know the file format. An ImageSink holds the range's bytes at their offsets
// (sector first_lba + i at byte i * sector_size) whatever the files look like
// on disk: one raw file, numbered raw segments (IMAGE.001, IMAGE.002, ...),
// or a container that adds its own structure. write_at() may come in any
// order (blocks arrive out of order after a repeat) and read_at() returns
// what was written, so a resume can sample the image and verify can compare
// it. flush() returns once everything written is on the storage device; the
// map claims sectors only after a flush. close() completes the files (a
// container writes its trailer there); set_hashes() and set_bad_ranges(),
// called before close(), hand a format that stores them the acquisition's
// digests and unreadable runs; formats that have nowhere to put them ignore
// them. files() names every file the image consists of, in order, for the
// record and for the existence checks before a new acquisition. New formats
// add a value to ImageFormat and a case to create_image()/open_image().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "image/sector_map.h"

namespace zavimage {

enum class ImageFormat {
    Raw,  // one file, or numbered segments with split_bytes > 0
    Ewf,  // Expert Witness (E01) segment files, written through libewf
};

// Text for the map, the record and messages ("raw"), and back.
const char* format_name(ImageFormat f);
bool parse_format_name(const std::string& name, ImageFormat& out);

// Case fields an examiner gives on the command line; free text, never
// interpreted (a container format may store them).
struct CaseFields {
    std::string case_number;
    std::string evidence;
    std::string examiner;
    std::string description;
    std::string notes;
};

// Where an image comes from, for a format that stores it (E01's header).
struct ImageProvenance {
    std::string model;             // the unit's source text 1
    std::string serial_number;     // the unit's source text 2
    std::string software_version;  // zavimage's
    std::string operating_system;
    std::string acquiry_date;      // the first session's start, seconds since 1970 UTC
};

struct ImageLayout {
    std::string path;         // -o / -i as given
    int64_t bytes = 0;        // the range's size in bytes
    uint32_t sector_size = 512;
    ImageFormat format = ImageFormat::Raw;
    int64_t split_bytes = 0;  // raw: 0 one file, else bytes per segment (a multiple of sector_size)
    CaseFields case_fields;
    ImageProvenance provenance;
    // E01: none, fast or best (deflate), and the largest segment file.
    std::string ewf_compression = "none";
    int64_t ewf_segment_bytes = int64_t{1500} * 1024 * 1024;
};

// An unreadable run: first sector, count and the unit's status byte of its first sector.
struct BadRange {
    int64_t lba;
    int64_t count;
    uint8_t status;
};

class ImageSink {
public:
    virtual ~ImageSink() = default;
    // Stores len bytes at offset (offset + len <= the range's size) or throws FileError.
    virtual void write_at(int64_t offset, const void* data, size_t len) = 0;
    // Reads up to len bytes at offset; fewer only where the files end.
    virtual size_t read_at(int64_t offset, void* data, size_t len) = 0;
    // Bytes the files hold now from offset 0 without a hole; less than the
    // range when a file was truncated or a segment is missing.
    virtual int64_t stored_bytes() const = 0;
    // Extends (never shortens) the files to hold the whole range.
    virtual void extend_to_range() = 0;
    virtual void flush() = 0;
    virtual void set_hashes(const std::vector<std::pair<std::string, std::string>>& /*name, lowercase hex*/) {}
    virtual void set_bad_ranges(const std::vector<BadRange>& /*ranges*/) {}
    // The sector states as the final map has them, before close(): a format
    // that lists unacquired sectors takes them from here.
    virtual void set_sector_map(const SectorMap& /*map*/) {}
    virtual void close() = 0;
    // Closes an acquisition that is to be continued (interrupted, or its
    // destination full): a format that cannot be left half-written (E01)
    // writes nothing that could pass for a finished image.
    virtual void close_unfinished() { close(); }
    virtual std::vector<std::string> files() const = 0;
    const ImageLayout& layout() const { return m_layout; }

protected:
    explicit ImageSink(ImageLayout layout) : m_layout(std::move(layout)) {}
    ImageLayout m_layout;
};

// The files an image of this layout consists of (whether or not they exist).
std::vector<std::string> image_files(const ImageLayout& layout);
// Creates the files, replacing existing ones, sized for the whole range.
std::unique_ptr<ImageSink> create_image(const ImageLayout& layout);
// Opens an existing image; writable for a resume. Missing files are a
// FileError unless writable (a resume recreates a missing raw segment).
std::unique_ptr<ImageSink> open_image(const ImageLayout& layout, bool writable);

}  // namespace zavimage
