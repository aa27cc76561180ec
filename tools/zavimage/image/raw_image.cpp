// Raw images: one file, or segments of split_bytes each named IMAGE.001,
// IMAGE.002, ... (the last one shorter), as other imaging tools split them.
#include "image/raw_image.h"

#include <algorithm>
#include <cstdio>

#include "platform/platform.h"

namespace zavimage {
namespace {


// Bytes written to a file before the system is asked to start writing them
// out: large enough that the request costs nothing per block, small enough
// that the periodic flush never waits for more than a few of them.
constexpr int64_t kWritebackBytes = 8 << 20;

// Segment i holds bytes [i * seg, min((i + 1) * seg, total)); a single file
// is one segment of the whole range.
class RawImage final : public ImageSink {
public:
    RawImage(const ImageLayout& layout, bool create, bool writable) : ImageSink(layout) {
        m_seg = layout.split_bytes > 0 ? layout.split_bytes : std::max<int64_t>(layout.bytes, 1);
        m_names = image_files(layout);
        m_files.resize(m_names.size());
        m_unflushed.resize(m_names.size());
        for (size_t i = 0; i < m_names.size(); ++i) {
            if (create) {
                m_files[i] = platform::File::open(m_names[i], platform::OpenMode::CreateTruncate);
                m_files[i].resize(segment_size(i));
            } else if (platform::file_exists(m_names[i])) {
                m_files[i] = platform::File::open(
                    m_names[i], writable ? platform::OpenMode::ReadWrite : platform::OpenMode::ReadOnly);
            } else if (!writable) {
                throw platform::FileError("image segment '" + m_names[i] + "' is missing");
            }
        }
    }

    void write_at(int64_t offset, const void* data, size_t len) override {
        const auto* p = static_cast<const uint8_t*>(data);
        while (len > 0) {
            const size_t i = static_cast<size_t>(offset / m_seg);
            if (i >= m_files.size()) throw platform::FileError("write past the end of image '" + m_layout.path + "'");
            const int64_t in = offset - static_cast<int64_t>(i) * m_seg;
            const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), m_seg - in));
            if (!m_files[i].is_open()) {
                m_files[i] = platform::File::open(m_names[i], platform::OpenMode::CreateTruncate);
            }
            m_files[i].write_at(in, p, n);
            note_written(i, in, static_cast<int64_t>(n));
            p += n;
            len -= n;
            offset += static_cast<int64_t>(n);
        }
    }

    size_t read_at(int64_t offset, void* data, size_t len) override {
        auto* p = static_cast<uint8_t*>(data);
        size_t total = 0;
        while (len > 0) {
            const size_t i = static_cast<size_t>(offset / m_seg);
            if (i >= m_files.size() || !m_files[i].is_open()) break;
            const int64_t in = offset - static_cast<int64_t>(i) * m_seg;
            const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(len), m_seg - in));
            const size_t got = m_files[i].read_at(in, p, want);
            total += got;
            if (got < want) break;
            p += got;
            len -= got;
            offset += static_cast<int64_t>(got);
        }
        return total;
    }

    int64_t stored_bytes() const override {
        int64_t total = 0;
        for (size_t i = 0; i < m_files.size(); ++i) {
            if (!m_files[i].is_open()) break;
            const int64_t have = std::min(m_files[i].size(), segment_size(i));
            total += have;
            if (have < segment_size(i)) break;
        }
        return total;
    }

    void extend_to_range() override {
        for (size_t i = 0; i < m_files.size(); ++i) {
            if (!m_files[i].is_open())
                m_files[i] = platform::File::open(m_names[i], platform::OpenMode::CreateTruncate);
            if (m_files[i].size() < segment_size(i)) m_files[i].resize(segment_size(i));
        }
    }

    void flush() override {
        for (size_t i = 0; i < m_files.size(); ++i) {
            if (m_files[i].is_open()) m_files[i].sync();
            m_unflushed[i] = {};
        }
    }

    void close() override {
        for (auto& f : m_files) f.close();
    }

    std::vector<std::string> files() const override { return m_names; }

private:
    int64_t segment_size(size_t i) const {
        return std::min(m_seg, m_layout.bytes - static_cast<int64_t>(i) * m_seg);
    }

    // Widens segment i's range written since its last writeback request and
    // starts the writeback once the range is large enough. Blocks arrive in
    // order but for repeats, so the range stays close to what was written.
    void note_written(size_t i, int64_t offset, int64_t len) {
        Range& r = m_unflushed[i];
        if (r.end == r.begin) r = {offset, offset};
        r.begin = std::min(r.begin, offset);
        r.end = std::max(r.end, offset + len);
        r.bytes += len;
        if (r.bytes < kWritebackBytes) return;
        m_files[i].start_writeback(r.begin, r.end - r.begin);
        r = {};
    }

    struct Range {
        int64_t begin = 0, end = 0;
        int64_t bytes = 0;  // written into [begin, end) since the last request
    };
    int64_t m_seg = 1;
    std::vector<std::string> m_names;
    std::vector<platform::File> m_files;
    std::vector<Range> m_unflushed;
};

}  // namespace

std::string raw_segment_name(const std::string& base, size_t index) {
    char num[24];
    std::snprintf(num, sizeof num, ".%03zu", index + 1);
    return base + num;
}

std::unique_ptr<ImageSink> create_raw_image(const ImageLayout& layout) {
    return std::make_unique<RawImage>(layout, true, true);
}

std::unique_ptr<ImageSink> open_raw_image(const ImageLayout& layout, bool writable) {
    return std::make_unique<RawImage>(layout, false, writable);
}

}  // namespace zavimage
