// Expert Witness (E01) files through libewf: a writer that takes the range's
// bytes in order and stores the case fields, the digests and the unreadable
// runs with them, and a reader for verify and resume.
//
// libewf names the segment files itself: the base "disk" becomes disk.E01,
// disk.E02, ... (a new segment past the settings' segment size). The data are
// stored in EnCase 6 layout, uncompressed unless asked for, so any EWF reader
// opens them.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace zavimage {

struct EwfCaseInfo {
    std::string case_number;
    std::string evidence_number;
    std::string examiner;
    std::string description;
    std::string notes;
    std::string model;          // the unit's source texts, when known
    std::string serial_number;
    std::string software_version;
    std::string operating_system;
    // The acquisition's start in seconds since 1970 UTC, as decimal text; empty: now.
    std::string acquiry_date;
};

enum class EwfCompression { None, Fast, Best };

struct EwfSettings {
    EwfCompression compression = EwfCompression::None;
    int64_t segment_bytes = int64_t{1500} * 1024 * 1024;
};

// "none", "fast", "best" and back.
const char* ewf_compression_name(EwfCompression c);
bool parse_ewf_compression(const std::string& name, EwfCompression& out);
// Segment sizes libewf accepts.
constexpr int64_t kMinEwfSegmentBytes = int64_t{1} << 20;
constexpr int64_t kMaxEwfSegmentBytes = (int64_t{1} << 31) - 1;

// libewf's version as the library in use reports it.
std::string ewf_library_version();

// Throws EwfError naming the first case text an E01 header cannot hold.
void check_ewf_case_texts(const EwfCaseInfo& info);

// An error from libewf or from a refused argument; the text says which file.
struct EwfError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class EwfWriter {
public:
    // The first segment file for a base name ("disk" -> "disk.E01").
    static std::string first_segment(const std::string& base);
    // Segment index's name (0 -> "disk.E01"; past E99 come EAA..EZZ).
    static std::string segment_name(const std::string& base, size_t index);
    // The segment files that exist for a base name, in order.
    static std::vector<std::string> existing_segments(const std::string& base);

    // Creates base.E01 (replacing it) for media_bytes bytes of sector_size.
    // Case texts with control characters are refused: the header stores its
    // fields as tab-separated lines.
    EwfWriter(const std::string& base, uint32_t sector_size, int64_t media_bytes, const EwfCaseInfo& info,
              const EwfSettings& settings = {});
    ~EwfWriter();  // without close(): the unfinished files are removed
    EwfWriter(const EwfWriter&) = delete;
    EwfWriter& operator=(const EwfWriter&) = delete;

    // Appends len bytes at written(); the total must not pass media_bytes.
    void append(const void* data, size_t len);
    int64_t written() const { return m_written; }

    // Called before close(): a run of sectors that could not be read, relative
    // to the image's first sector; digests as lowercase hex ("md5", "sha1").
    void add_read_error(int64_t first_sector, int64_t count);
    void set_md5(const std::string& hex);
    void set_sha1(const std::string& hex);

    // Pads any missing tail with zeros, writes the digests and the error
    // list, and closes every segment file.
    void close();

private:
    void* m_handle = nullptr;
    std::string m_base;
    int64_t m_media_bytes;
    int64_t m_written = 0;
    bool m_closed = false;
};

class EwfReader {
public:
    // Opens the set starting at the segment file path (disk.E01).
    explicit EwfReader(const std::string& first_segment_path);
    ~EwfReader();
    EwfReader(const EwfReader&) = delete;
    EwfReader& operator=(const EwfReader&) = delete;

    int64_t media_bytes() const { return m_media_bytes; }
    uint32_t sector_size() const { return m_sector_size; }
    // Reads up to len bytes at offset; fewer only past the media's end.
    size_t read_at(int64_t offset, void* data, size_t len);
    // A header value ("case_number", "examiner_name", ...) or a stored hash
    // ("MD5", "SHA1"); empty when absent.
    std::string header_value(const std::string& id);
    std::string hash_value(const std::string& id);
    struct ReadError {
        int64_t first_sector;
        int64_t count;
    };
    std::vector<ReadError> read_errors();

private:
    void* m_handle = nullptr;
    std::string m_path;
    int64_t m_media_bytes = 0;
    uint32_t m_sector_size = 0;
};

}  // namespace zavimage
