#include "image/ewf_sink.h"

#include <algorithm>
#include <map>
#include <optional>

#include "image/ewf_image.h"
#include "platform/platform.h"

namespace zavimage {
namespace {

constexpr size_t kCopyChunk = 1 << 20;

EwfCaseInfo case_info(const ImageLayout& l) {
    EwfCaseInfo c;
    c.case_number = l.case_fields.case_number;
    c.evidence_number = l.case_fields.evidence;
    c.examiner = l.case_fields.examiner;
    c.description = l.case_fields.description;
    c.notes = l.case_fields.notes;
    c.model = l.provenance.model;
    c.serial_number = l.provenance.serial_number;
    c.software_version = l.provenance.software_version;
    c.operating_system = l.provenance.operating_system;
    c.acquiry_date = l.provenance.acquiry_date;
    return c;
}

EwfSettings settings_of(const ImageLayout& l) {
    EwfSettings s;
    if (!parse_ewf_compression(l.ewf_compression, s.compression))
        throw platform::FileError("E01: unknown compression '" + l.ewf_compression + "'");
    s.segment_bytes = l.ewf_segment_bytes;
    return s;
}

// libewf's errors do not say why a write failed: a destination with (almost)
// no room left afterwards is taken to be full, as the raw path's ENOSPC is.
[[noreturn]] void rethrow_as_file_error(const EwfError& e, const std::string& path = {}) {
    const int64_t free = path.empty() ? -1 : platform::free_bytes(path);
    throw platform::FileError(e.what(), free >= 0 && free < (int64_t{1} << 20));
}

class EwfImage final : public ImageSink {
public:
    // create: a new working copy and E01; otherwise the working copy of an
    // unfinished acquisition (writable) or, for reading, whichever exists.
    EwfImage(const ImageLayout& layout, bool create, bool writable)
        : ImageSink(layout), m_base(ewf_base_name(layout.path)), m_work_path(ewf_working_copy(layout.path)),
          m_staging(ewf_staging_folder(layout.path)) {
        try {
            if (create) {
                // The writer first: a case text that the E01 cannot hold is
                // refused before the working copy takes its room.
                start_writer();
                m_work = platform::File::open(m_work_path, platform::OpenMode::CreateTruncate);
                m_work.resize(layout.bytes);
                return;
            }
            if (platform::file_exists(m_work_path)) {
                m_work = platform::File::open(m_work_path,
                                              writable ? platform::OpenMode::ReadWrite : platform::OpenMode::ReadOnly);
                // Whatever E01 exists is written again at the end.
                m_rewrite = true;
                return;
            }
            // No working copy: the E01 was finished with nothing left unread.
            // A resume then has nothing to write; reading it is enough.
            if (writable && !platform::file_exists(EwfWriter::first_segment(m_base)))
                throw platform::FileError("neither the E01 '" + EwfWriter::first_segment(m_base) +
                                          "' nor its working copy '" + m_work_path +
                                          "' is there; --force starts the acquisition over");
            m_reader = std::make_unique<EwfReader>(EwfWriter::first_segment(m_base));
            if (m_reader->media_bytes() != layout.bytes)
                throw platform::FileError("'" + EwfWriter::first_segment(m_base) + "' holds " +
                                          std::to_string(m_reader->media_bytes()) + " bytes, not the range's " +
                                          std::to_string(layout.bytes));
        } catch (const EwfError& e) {
            rethrow_as_file_error(e);
        }
    }

    ~EwfImage() override {
        // An unfinished writer removes its segments; then its folder goes.
        m_writer.reset();
        platform::remove_directory(m_staging);
    }

    void write_at(int64_t offset, const void* data, size_t len) override {
        if (!m_work.is_open())
            throw platform::FileError("the E01 '" + EwfWriter::first_segment(m_base) +
                                      "' is finished and its working copy removed; --force images the range again");
        m_work.write_at(offset, data, len);
        if (m_rewrite || !m_writer) return;
        const int64_t end = offset + static_cast<int64_t>(len);
        if (end <= m_next) {
            // Bytes already in the E01 changed (a bad sector read again): it is written again at the end.
            m_rewrite = true;
            return;
        }
        try {
            if (offset <= m_next) {
                m_writer->append(static_cast<const uint8_t*>(data) + (m_next - offset), static_cast<size_t>(end - m_next));
                m_next = end;
                drain_ahead();
            } else {
                add_ahead(offset, end);
            }
        } catch (const EwfError& e) {
            rethrow_as_file_error(e, m_work_path);
        }
    }

    size_t read_at(int64_t offset, void* data, size_t len) override {
        try {
            if (m_reader) return m_reader->read_at(offset, data, len);
        } catch (const EwfError& e) {
            rethrow_as_file_error(e);
        }
        return m_work.read_at(offset, data, len);
    }

    int64_t stored_bytes() const override {
        return m_reader ? m_reader->media_bytes() : std::min(m_work.size(), m_layout.bytes);
    }

    void extend_to_range() override {
        if (m_work.is_open() && m_work.size() < m_layout.bytes) m_work.resize(m_layout.bytes);
    }

    void flush() override {
        if (m_work.is_open()) m_work.sync();
    }

    void set_hashes(const std::vector<std::pair<std::string, std::string>>& hashes) override {
        for (const auto& [name, hex] : hashes) {
            if (name == "md5") m_md5 = hex;
            if (name == "sha1") m_sha1 = hex;
        }
    }

    void set_sector_map(const SectorMap& map) override { m_map = map; }

    void close() override {
        if (m_closed) return;
        m_closed = true;
        if (!m_work.is_open()) return;  // opened for reading
        try {
            if (m_rewrite || !m_writer) {
                m_writer.reset();
                start_writer();
                m_next = 0;
            }
            // The rest from the working copy; sectors never received are its zeros.
            std::vector<uint8_t> buf(kCopyChunk);
            while (m_next < m_layout.bytes) {
                const size_t want = static_cast<size_t>(std::min<int64_t>(m_layout.bytes - m_next, kCopyChunk));
                const size_t got = m_work.read_at(m_next, buf.data(), want);
                std::fill(buf.begin() + static_cast<std::ptrdiff_t>(got), buf.begin() + static_cast<std::ptrdiff_t>(want), 0);
                m_writer->append(buf.data(), want);
                m_next += static_cast<int64_t>(want);
            }
            bool complete = false;
            if (m_map) {
                // Sectors that are bad or were never read are listed as not acquired.
                complete = m_map->count_in(SectorState::NotRead) == 0;
                for (const SectorRun& r : m_map->runs())
                    if (r.state != SectorState::Good) m_writer->add_read_error(r.lba - m_map->first_lba(), r.count);
            }
            if (!m_md5.empty()) m_writer->set_md5(m_md5);
            if (!m_sha1.empty()) m_writer->set_sha1(m_sha1);
            m_writer->close();
            m_writer.reset();
            move_segments_into_place();
            m_work.close();
            if (complete) platform::remove_file(m_work_path);
        } catch (const EwfError& e) {
            rethrow_as_file_error(e, m_work_path);
        }
    }

    void close_unfinished() override {
        if (m_closed) return;
        m_closed = true;
        if (!m_work.is_open()) return;  // opened for reading
        // libewf would finish the set on close, zeros for what never came:
        // the writer goes without close() (it removes its files), and so do
        // the names reserved for the set and any E01 of an earlier session.
        // The working copy stays for --resume.
        m_writer.reset();
        platform::remove_directory(m_staging);
        for (const auto& f : ewf_planned_segments(m_layout))
            if (platform::is_own_file(f)) platform::remove_file(f);
        m_work.sync();
        m_work.close();
    }

    std::vector<std::string> files() const override { return ewf_image_files(m_layout); }

private:
    // A new writer in the staging folder, made afresh (a killed session's
    // folder is its own leftover: what it holds is removed).
    void start_writer() {
        const std::string leaf = staging_leaf();
        for (const auto& f : EwfWriter::existing_segments(platform::path_in(m_staging, leaf))) platform::remove_file(f);
        platform::remove_directory(m_staging);
        try {
            platform::create_directory_new(m_staging);
        } catch (const platform::FileError& e) {
            throw platform::FileError(std::string(e.what()) + " (the E01's staging folder)");
        }
        m_writer = std::make_unique<EwfWriter>(platform::path_in(m_staging, leaf), m_layout.sector_size, m_layout.bytes,
                                               case_info(m_layout), settings_of(m_layout));
    }

    std::string staging_leaf() const {
        const size_t slash = m_base.find_last_of("/\\");
        return slash == std::string::npos ? m_base : m_base.substr(slash + 1);
    }

    // The finished set's segments take their names beside the image: over
    // the names reserved for them, and exclusively past those; reserved
    // names the set did not need are given back.
    void move_segments_into_place() {
        const std::vector<std::string> staged = EwfWriter::existing_segments(platform::path_in(m_staging, staging_leaf()));
        const std::vector<std::string> planned = ewf_planned_segments(m_layout);
        for (size_t i = 0; i < staged.size(); ++i) {
            const std::string final_name = EwfWriter::segment_name(m_base, i);
            if (i < planned.size()) platform::replace_file(staged[i], final_name);
            else platform::rename_new(staged[i], final_name);
        }
        for (size_t i = staged.size(); i < planned.size(); ++i)
            if (platform::is_own_file(planned[i])) platform::remove_file(planned[i]);
        platform::remove_directory(m_staging);
    }

    // Data that arrived beyond a gap: [start, end) ranges, merged.
    void add_ahead(int64_t start, int64_t end) {
        auto it = m_ahead.upper_bound(start);
        if (it != m_ahead.begin() && std::prev(it)->second >= start) {
            --it;
            start = it->first;
            end = std::max(end, it->second);
            it = m_ahead.erase(it);
        }
        while (it != m_ahead.end() && it->first <= end) {
            end = std::max(end, it->second);
            it = m_ahead.erase(it);
        }
        m_ahead[start] = end;
    }

    // Moves what the working copy holds right after the E01's end into it.
    void drain_ahead() {
        while (!m_ahead.empty() && m_ahead.begin()->first <= m_next) {
            const int64_t end = m_ahead.begin()->second;
            m_ahead.erase(m_ahead.begin());
            std::vector<uint8_t> buf(kCopyChunk);
            while (m_next < end) {
                const size_t want = static_cast<size_t>(std::min<int64_t>(end - m_next, kCopyChunk));
                if (m_work.read_at(m_next, buf.data(), want) != want)
                    throw platform::FileError("the working copy '" + m_work_path + "' is shorter than written");
                m_writer->append(buf.data(), want);
                m_next += static_cast<int64_t>(want);
            }
        }
    }

    std::string m_base;
    std::string m_work_path;
    std::string m_staging;
    platform::File m_work;
    std::unique_ptr<EwfWriter> m_writer;
    std::unique_ptr<EwfReader> m_reader;
    int64_t m_next = 0;  // bytes in the E01 so far
    std::map<int64_t, int64_t> m_ahead;
    bool m_rewrite = false;
    bool m_closed = false;
    std::string m_md5, m_sha1;
    std::optional<SectorMap> m_map;
};

}  // namespace

std::string ewf_base_name(const std::string& path) {
    if (path.size() > 4) {
        std::string ext = path.substr(path.size() - 4);
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        if (ext == ".E01") return path.substr(0, path.size() - 4);
    }
    return path;
}

std::string ewf_working_copy(const std::string& path) { return EwfWriter::first_segment(ewf_base_name(path)) + ".part"; }

std::string ewf_staging_folder(const std::string& path) { return ewf_base_name(path) + ".ewf-writing"; }

std::vector<std::string> ewf_planned_segments(const ImageLayout& layout) {
    // libewf stores a 32 KiB chunk with a 4-byte checksum and 8 bytes of
    // its two tables, and up to some 64 KiB of sections per segment; a chunk
    // that compression would make larger is stored as it is.
    const int64_t room = std::max<int64_t>(layout.ewf_segment_bytes - (int64_t{64} << 10), int64_t{1} << 16);
    const int64_t chunks = (std::max<int64_t>(layout.bytes, 1) + 32767) / 32768;
    const int64_t per_segment = std::max<int64_t>(room / (32768 + 12), 1);
    const int64_t n = std::max<int64_t>((chunks + per_segment - 1) / per_segment, 1);
    const std::string base = ewf_base_name(layout.path);
    std::vector<std::string> out;
    for (int64_t i = 0; i < n; ++i) out.push_back(EwfWriter::segment_name(base, static_cast<size_t>(i)));
    return out;
}

std::vector<std::string> ewf_image_files(const ImageLayout& layout) {
    std::vector<std::string> out = ewf_planned_segments(layout);
    out.push_back(ewf_working_copy(layout.path));
    return out;
}

int64_t ewf_media_bytes(const std::string& path) {
    try {
        return EwfReader(EwfWriter::first_segment(ewf_base_name(path))).media_bytes();
    } catch (const EwfError& e) {
        rethrow_as_file_error(e);
    }
}

void check_ewf_case_fields(const CaseFields& fields) {
    ImageLayout l;
    l.case_fields = fields;
    try {
        check_ewf_case_texts(case_info(l));
    } catch (const EwfError& e) {
        throw platform::FileError(e.what());
    }
}

std::unique_ptr<ImageSink> create_ewf_image(const ImageLayout& layout) {
    return std::make_unique<EwfImage>(layout, true, true);
}

std::unique_ptr<ImageSink> open_ewf_image(const ImageLayout& layout, bool writable) {
    return std::make_unique<EwfImage>(layout, false, writable);
}

}  // namespace zavimage
