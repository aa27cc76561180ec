/*
 * Turns an ordered stream of bytes into an E01 set through libewf, and reads such a set back. The
 * writer checks all its arguments, opens the set, fixes the media values and header texts, then
 * takes data front to back; digests and read errors must be handed over before close(), which
 * fills the tail and finalizes. A writer destroyed before it is finalized deletes its segments.
 * The reader collects the whole set from its first segment and allows access at any offset. Failed
 * libewf calls mostly go through fail(), which turns them into EwfError and frees libewf's error
 * object.
 */
#include "image/ewf_image.h"

#include <libewf.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

namespace zavimage {
namespace {

// The header keeps the handle as void*, so code that includes it does not need libewf.h; this cast
// is the way back.
libewf_handle_t* as_handle(void* h) { return static_cast<libewf_handle_t*>(h); }

// Throws with libewf's text of the error, then frees it.
[[noreturn]] void fail(const std::string& what, libewf_error_t* error) {
    // The error may be null, and then what is the whole message. The error is freed before the
    // throw, so a caller must not touch its own pointer afterwards.
    std::string text = what;
    if (error) {
        char buf[1024] = {};
        if (libewf_error_sprint(error, buf, sizeof buf) > 0) {
            // libewf's backtrace is one line per level; the last is the cause.
            std::string s(buf);
            while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
            // With the trailing line ends stripped, the last newline left is the one before the
            // final line. Without the stripping, the text after it would be empty.
            size_t nl = s.find_last_of('\n');
            text += ": " + (nl == std::string::npos ? s : s.substr(nl + 1));
        }
        libewf_error_free(&error);
    }
    throw EwfError(text);
}

// The cast matters where char is signed: bytes of 0x80 and up, as in UTF-8 text, would be negative
// there, compare below 0x20 and be refused.
bool has_control_char(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// Decodes exactly n bytes from 2 * n digits of either case. The length check comes first, so the
// indexing below stays inside the string. For example "9f" gives 9 << 4 | 15, which is 159.
std::vector<uint8_t> hex_bytes(const std::string& hex, size_t n, const char* name) {
    if (hex.size() != 2 * n) throw EwfError(std::string("E01: ") + name + " digest has the wrong length");
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        auto nibble = [&](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            throw EwfError(std::string("E01: ") + name + " digest is not hexadecimal");
        };
        out[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    }
    return out;
}

}  // namespace

std::string EwfWriter::first_segment(const std::string& base) { return base + ".E01"; }

std::string EwfWriter::segment_name(const std::string& base, size_t index) {
    char ext[8];
    if (index < 99) {
        std::snprintf(ext, sizeof ext, ".E%02zu", index + 1);
    } else {
        const size_t past = (index - 99) % (26 * 26);
        std::snprintf(ext, sizeof ext, ".E%c%c", static_cast<char>('A' + past / 26), static_cast<char>('A' + past % 26));
    }
    return base + ext;
}

std::vector<std::string> EwfWriter::existing_segments(const std::string& base) {
    std::vector<std::string> out;
    // Stops at the first name that is not there, so segments after a gap are not listed. The bound
    // is the number of distinct names, which keeps a wrapped name from being listed twice. A
    // failed existence check also ends the list.
    for (size_t i = 0; i < 99 + 26 * 26; ++i) {
        std::string p = segment_name(base, i);
        std::error_code ec;
        if (!std::filesystem::exists(p, ec)) return out;
        out.push_back(std::move(p));
    }
    return out;
}

std::string ewf_library_version() {
    // A null pointer must not reach the std::string constructor, so it becomes an empty text.
    const char* v = libewf_get_version();
    return v ? v : "";
}

const char* ewf_compression_name(EwfCompression c) {
    switch (c) {
        case EwfCompression::None: return "none";
        case EwfCompression::Fast: return "fast";
        case EwfCompression::Best: return "best";
    }
    return "none";
}

bool parse_ewf_compression(const std::string& name, EwfCompression& out) {
    // Compares with the names from ewf_compression_name(), so both directions share one spelling.
    // A new compression value has to be added to this list as well as to that switch. The match is
    // case-sensitive, and out is left alone when nothing matches.
    for (EwfCompression c : {EwfCompression::None, EwfCompression::Fast, EwfCompression::Best})
        if (name == ewf_compression_name(c)) {
            out = c;
            return true;
        }
    return false;
}

namespace {

// Pairs libewf's header identifiers with pointers into info, so info must outlive the result. The
// constructor and check_ewf_case_texts() both use this list, so a field added here is both checked
// and stored.
std::vector<std::pair<const char*, const std::string*>> header_fields(const EwfCaseInfo& info) {
    return {
        {"case_number", &info.case_number},
        {"evidence_number", &info.evidence_number},
        {"examiner_name", &info.examiner},
        {"description", &info.description},
        {"notes", &info.notes},
        {"model", &info.model},
        {"serial_number", &info.serial_number},
        {"acquiry_software_version", &info.software_version},
        {"acquiry_operating_system", &info.operating_system},
        {"acquiry_date", &info.acquiry_date},
    };
}

}  // namespace

void check_ewf_case_texts(const EwfCaseInfo& info) {
    // The header stores its fields as tab-separated lines.
    for (const auto& [id, value] : header_fields(info))
        if (has_control_char(*value)) throw EwfError(std::string("E01: the ") + id + " text holds a control character");
}

EwfWriter::EwfWriter(const std::string& base, uint32_t sector_size, int64_t media_bytes, const EwfCaseInfo& info,
                     const EwfSettings& settings)
    : m_base(base), m_media_bytes(media_bytes) {
    // The zero test has to come first, as the remainder would otherwise divide by zero. With
    // 512-byte sectors, 1024 bytes pass and 1000 are refused.
    if (sector_size == 0 || media_bytes <= 0 || media_bytes % sector_size != 0)
        throw EwfError("E01: the range is not a whole number of sectors");
    if (settings.segment_bytes < kMinEwfSegmentBytes || settings.segment_bytes > kMaxEwfSegmentBytes)
        throw EwfError("E01: segment size out of range");
    // Done before libewf opens anything, so a refused text leaves no file behind and an existing
    // set untouched.
    check_ewf_case_texts(info);
    const auto fields = header_fields(info);
    int8_t level = LIBEWF_COMPRESSION_NONE;
    switch (settings.compression) {
        case EwfCompression::None: break;
        case EwfCompression::Fast: level = LIBEWF_COMPRESSION_FAST; break;
        case EwfCompression::Best: level = LIBEWF_COMPRESSION_BEST; break;
    }

    libewf_error_t* error = nullptr;
    libewf_handle_t* h = nullptr;
    if (libewf_handle_initialize(&h, &error) != 1) fail("E01: cannot set up libewf", error);
    m_handle = h;
    // libewf wants non-const char pointers, hence the copy. The name goes in without an extension,
    // because libewf adds .E01 and the following ones itself.
    std::string name = base;
    char* names[] = {name.data()};
    // The settings must precede the first write; media type and flags say
    // a physical fixed disk, as the unit reads whole disks.
    if (libewf_handle_open(h, names, 1, LIBEWF_OPEN_WRITE, &error) != 1)
        fail("E01: cannot create " + first_segment(base), error);
    if (libewf_handle_set_format(h, LIBEWF_FORMAT_ENCASE6, &error) != 1 ||
        libewf_handle_set_bytes_per_sector(h, sector_size, &error) != 1 ||
        libewf_handle_set_media_size(h, static_cast<size64_t>(media_bytes), &error) != 1 ||
        libewf_handle_set_media_type(h, LIBEWF_MEDIA_TYPE_FIXED, &error) != 1 ||
        libewf_handle_set_media_flags(h, LIBEWF_MEDIA_FLAG_PHYSICAL, &error) != 1 ||
        libewf_handle_set_compression_values(h, level, 0, &error) != 1 ||
        libewf_handle_set_maximum_segment_size(h, static_cast<size64_t>(settings.segment_bytes), &error) != 1)
        fail("E01: cannot set up " + first_segment(base), error);
    for (const auto& [id, value] : fields) {
        // An empty text is left out of the header rather than stored as an empty value.
        if (value->empty()) continue;
        if (libewf_handle_set_utf8_header_value(h, reinterpret_cast<const uint8_t*>(id), std::strlen(id),
                                                reinterpret_cast<const uint8_t*>(value->data()), value->size(),
                                                &error) != 1)
            fail(std::string("E01: cannot store the ") + id, error);
    }
    static const char kSoftware[] = "zavimage";
    // Not every version of libewf knows this identifier; it is only informative.
    if (libewf_handle_set_utf8_header_value(h, reinterpret_cast<const uint8_t*>("acquiry_software"), 16,
                                            reinterpret_cast<const uint8_t*>(kSoftware), sizeof kSoftware - 1,
                                            &error) != 1 && error)
        libewf_error_free(&error);
}

EwfWriter::~EwfWriter() {
    if (!m_handle) return;
    libewf_handle_t* h = as_handle(m_handle);
    libewf_error_t* error = nullptr;
    // libewf finishes an open set when it is closed, which would present a
    // cut-short acquisition as a complete E01: an unfinished set is removed.
    if (!m_closed && libewf_handle_close(h, &error) != 0 && error) libewf_error_free(&error);
    // The handle is freed on both paths, and before the files are removed, since some systems
    // refuse to delete a file that is still open.
    if (libewf_handle_free(&h, &error) != 1 && error) libewf_error_free(&error);
    // Removal goes by name: every segment found in sequence for this base is deleted. The base
    // must therefore belong to this writer alone. Removal errors are ignored, as a destructor must
    // not throw.
    if (!m_closed)
        for (const auto& f : existing_segments(m_base)) {
            std::error_code ec;
            std::filesystem::remove(f, ec);
        }
}

void EwfWriter::append(const void* data, size_t len) {
    if (m_closed) throw EwfError("E01: write after close");
    // Compares with the room left instead of adding to m_written, which avoids an overflow. With
    // 1024 media bytes and 512 written, 512 more are accepted and 513 are refused before any of
    // them is stored.
    if (len > static_cast<uint64_t>(m_media_bytes - m_written)) throw EwfError("E01: write past the end of the range");
    auto* p = static_cast<const uint8_t*>(data);
    while (len > 0) {
        libewf_error_t* error = nullptr;
        ssize_t n = libewf_handle_write_buffer(as_handle(m_handle), p, len, &error);
        // libewf may take fewer bytes than offered, so the loop continues with the rest. Zero
        // counts as a failure too, because the loop would otherwise never end.
        if (n <= 0) fail("E01: cannot write " + first_segment(m_base), error);
        p += n;
        len -= static_cast<size_t>(n);
        m_written += n;
    }
}

void EwfWriter::add_read_error(int64_t first_sector, int64_t count) {
    libewf_error_t* error = nullptr;
    // Empty runs and negative starts are dropped silently. Sectors count from the start of the
    // image: for a range that begins at LBA 1000, a bad run at LBA 1008 is passed as 8.
    if (first_sector < 0 || count <= 0) return;
    if (libewf_handle_append_acquiry_error(as_handle(m_handle), static_cast<uint64_t>(first_sector),
                                           static_cast<uint64_t>(count), &error) != 1)
        fail("E01: cannot store a read error", error);
}

// The digest is stored as given and not compared with the appended data, so the caller must supply
// the one for the full image, including any zeros that close() adds.
void EwfWriter::set_md5(const std::string& hex) {
    auto b = hex_bytes(hex, 16, "MD5");
    libewf_error_t* error = nullptr;
    if (libewf_handle_set_md5_hash(as_handle(m_handle), b.data(), b.size(), &error) != 1)
        fail("E01: cannot store the MD5", error);
}

void EwfWriter::set_sha1(const std::string& hex) {
    auto b = hex_bytes(hex, 20, "SHA-1");
    libewf_error_t* error = nullptr;
    if (libewf_handle_set_sha1_hash(as_handle(m_handle), b.data(), b.size(), &error) != 1)
        fail("E01: cannot store the SHA-1", error);
}

void EwfWriter::close() {
    if (m_closed) return;
    // Padding goes through append() so that m_written stays right. With 102400 bytes missing it
    // writes 65536 and then 36864.
    static const std::vector<uint8_t> zeros(64 * 1024);
    while (m_written < m_media_bytes)
        append(zeros.data(), static_cast<size_t>(std::min<int64_t>(m_media_bytes - m_written, zeros.size())));
    libewf_error_t* error = nullptr;
    libewf_handle_t* h = as_handle(m_handle);
    if (libewf_handle_write_finalize(h, &error) < 0) fail("E01: cannot finish " + first_segment(m_base), error);
    // Set between finalizing and closing: if finalizing throws, the destructor still removes the
    // set, while after this point it neither closes the handle again nor deletes the segments.
    m_closed = true;
    if (libewf_handle_close(h, &error) != 0) fail("E01: cannot close " + first_segment(m_base), error);
}

EwfReader::EwfReader(const std::string& first_segment_path) : m_path(first_segment_path) {
    libewf_error_t* error = nullptr;
    char** names = nullptr;
    int count = 0;
    if (libewf_glob(first_segment_path.c_str(), first_segment_path.size(), LIBEWF_FORMAT_UNKNOWN, &names, &count,
                    &error) != 1)
        fail("E01: cannot find the segment files of " + first_segment_path, error);
    libewf_handle_t* h = nullptr;
    if (libewf_handle_initialize(&h, &error) != 1) {
        // fail() does not return, so the names from the glob have to be released before it is
        // called.
        libewf_glob_free(names, count, nullptr);
        fail("E01: cannot set up libewf", error);
    }
    m_handle = h;
    // The result is kept so that the names are freed on success and failure alike before it is
    // examined.
    int rc = libewf_handle_open(h, names, count, LIBEWF_OPEN_READ, &error);
    libewf_glob_free(names, count, nullptr);
    if (rc != 1) fail("E01: cannot open " + first_segment_path, error);
    size64_t size = 0;
    if (libewf_handle_get_media_size(h, &size, &error) != 1 ||
        libewf_handle_get_bytes_per_sector(h, &m_sector_size, &error) != 1)
        fail("E01: cannot read the media values of " + first_segment_path, error);
    m_media_bytes = static_cast<int64_t>(size);
}

EwfReader::~EwfReader() {
    libewf_handle_t* h = as_handle(m_handle);
    libewf_error_t* error = nullptr;
    if (libewf_handle_close(h, &error) != 0 && error) libewf_error_free(&error);
    if (libewf_handle_free(&h, &error) != 1 && error) libewf_error_free(&error);
}

size_t EwfReader::read_at(int64_t offset, void* data, size_t len) {
    if (offset >= m_media_bytes) return 0;
    // Cuts the request at the end of the media: with 1024 media bytes, 100 bytes asked for at
    // offset 1000 become 24.
    len = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), m_media_bytes - offset));
    size_t done = 0;
    while (done < len) {
        libewf_error_t* error = nullptr;
        ssize_t n = libewf_handle_read_random(as_handle(m_handle), static_cast<uint8_t*>(data) + done, len - done,
                                              static_cast<off64_t>(offset + static_cast<int64_t>(done)), &error);
        if (n < 0) fail("E01: cannot read " + m_path, error);
        // No progress without an error ends the loop, and the caller gets the shorter count, so it
        // should compare the result with what it asked for.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

std::string EwfReader::header_value(const std::string& id) {
    uint8_t buf[4096];
    libewf_error_t* error = nullptr;
    int rc = libewf_handle_get_utf8_header_value(as_handle(m_handle), reinterpret_cast<const uint8_t*>(id.data()),
                                                 id.size(), buf, sizeof buf, &error);
    if (rc < 0) fail("E01: cannot read the header value " + id, error);
    // Zero means that the set has no such value; the caller sees the same empty string as for an
    // empty text.
    return rc == 0 ? std::string() : std::string(reinterpret_cast<char*>(buf));
}

std::string EwfReader::hash_value(const std::string& id) {
    uint8_t buf[256];
    libewf_error_t* error = nullptr;
    int rc = libewf_handle_get_utf8_hash_value(as_handle(m_handle), reinterpret_cast<const uint8_t*>(id.data()),
                                               id.size(), buf, sizeof buf, &error);
    if (rc < 0) fail("E01: cannot read the stored " + id, error);
    return rc == 0 ? std::string() : std::string(reinterpret_cast<char*>(buf));
}

// Returns the runs in libewf's order, unmerged, and counted from the image's first sector as in
// add_read_error(). A caller that needs disk addresses adds the range's first LBA.
std::vector<EwfReader::ReadError> EwfReader::read_errors() {
    libewf_error_t* error = nullptr;
    uint32_t n = 0;
    if (libewf_handle_get_number_of_acquiry_errors(as_handle(m_handle), &n, &error) != 1)
        fail("E01: cannot read the error list", error);
    std::vector<ReadError> out;
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t first = 0, count = 0;
        if (libewf_handle_get_acquiry_error(as_handle(m_handle), i, &first, &count, &error) != 1)
            fail("E01: cannot read the error list", error);
        out.push_back({static_cast<int64_t>(first), static_cast<int64_t>(count)});
    }
    return out;
}

}  // namespace zavimage
