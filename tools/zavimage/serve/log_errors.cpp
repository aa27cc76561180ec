#include "serve/log_errors.h"

#include <zlib.h>

#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

namespace zavimage::serve {
namespace fs = std::filesystem;

namespace {

// The bytes kept from before the point read up to: a gzip member's end
// (its CRC and length among them), which a log written anew does not repeat.
constexpr size_t kBefore = 32;
constexpr size_t kPiece = 256u << 10;

void take(LastErrors::Scan& s) {
    std::string& l = s.line;
    if (!l.empty() && l.back() == '\r') l.pop_back();
    // "TIME zavimage: error: ..."
    const size_t at = l.find(' ');
    if (at != std::string::npos && l.compare(at + 1, 17, "zavimage: error: ") == 0) s.last = l.substr(at + 18);
    l.clear();
}

// Lines of unpacked text, a piece at a time: a line's end is looked for a
// block at a time, and only the part of a line that is kept is copied.
void feed(LastErrors::Scan& s, const char* p, size_t n) {
    while (n > 0) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
        const size_t part = nl ? static_cast<size_t>(nl - p) : n;
        if (s.line.size() < LastErrors::kLineCap)
            s.line.append(p, std::min(part, LastErrors::kLineCap - s.line.size()));
        if (!nl) return;
        take(s);
        p = nl + 1;
        n -= part + 1;
    }
}

bool plain_file(const fs::path& p, int64_t& size) {
    std::error_code ec;
    const auto st = fs::symlink_status(p, ec);
    if (ec || fs::is_symlink(st) || !fs::is_regular_file(st)) return false;
    const auto n = fs::file_size(p, ec);
    if (ec) return false;
    size = static_cast<int64_t>(n);
    return true;
}

std::string bytes_at(std::ifstream& in, int64_t at, size_t n) {
    std::string b(n, '\0');
    in.clear();
    in.seekg(at);
    in.read(b.data(), static_cast<std::streamsize>(n));
    if (static_cast<size_t>(in.gcount()) != n) return {};
    return b;
}

struct Reading {
    int64_t whole = 0;       // the end of the last whole member
    LastErrors::Scan at_whole;
    std::string answer;      // with the text after it taken too
    int64_t unpacked = 0;
};

// Unpacks in from `from` (a member's start), after `state`.
Reading read_on(std::ifstream& in, int64_t from, const LastErrors::Scan& state) {
    Reading r;
    r.whole = from;
    r.at_whole = state;
    LastErrors::Scan s = state;
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) {
        r.answer = s.last;
        return r;
    }
    in.clear();
    in.seekg(from);
    std::vector<char> input(kPiece), out(kPiece);
    int64_t at = from;  // the file's offset after the input taken
    while (true) {
        if (z.avail_in == 0) {
            in.read(input.data(), static_cast<std::streamsize>(input.size()));
            const auto n = static_cast<uInt>(in.gcount());
            if (n == 0) break;
            at += n;
            r.unpacked += n;
            z.next_in = reinterpret_cast<Bytef*>(input.data());
            z.avail_in = n;
        }
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        feed(s, out.data(), out.size() - z.avail_out);
        if (rc == Z_STREAM_END) {
            r.whole = at - static_cast<int64_t>(z.avail_in);
            r.at_whole = s;
            if (inflateReset(&z) != Z_OK) break;
        } else if (rc != Z_OK) {
            break;
        }
    }
    inflateEnd(&z);
    r.answer = s.last;
    return r;
}

}  // namespace

std::string last_error_in_log(const fs::path& log) {
    int64_t size = 0;
    if (!plain_file(log, size)) return {};
    std::ifstream in(log, std::ios::binary);
    if (!in) return {};
    return read_on(in, 0, LastErrors::Scan{}).answer;
}

std::string LastErrors::of(const fs::path& log) {
    int64_t size = 0;
    Known k;
    {
        std::lock_guard<std::mutex> lock(m_mu);
        m_last_unpacked = 0;
        if (!plain_file(log, size)) {
            m_known.erase(log);
            return {};
        }
        if (const auto it = m_known.find(log); it != m_known.end()) k = it->second;
    }
    // Unpacked without the lock: a long log does not hold up the others.
    // No file time is trusted (a file written anew within its tick keeps
    // it): the bytes before the point read up to say whether it is the same
    // file, and what follows them (a cut-off member, at most a second of
    // lines) is read again.
    std::ifstream in(log, std::ios::binary);
    if (!in) return {};
    if (k.whole > size || bytes_at(in, k.whole - static_cast<int64_t>(k.before.size()), k.before.size()) != k.before)
        k = Known{};
    const Reading r = read_on(in, k.whole, k.scan);
    k.whole = r.whole;
    k.scan = r.at_whole;
    const size_t keep = static_cast<size_t>(std::min<int64_t>(r.whole, kBefore));
    k.before = bytes_at(in, r.whole - static_cast<int64_t>(keep), keep);
    std::lock_guard<std::mutex> lock(m_mu);
    m_last_unpacked = r.unpacked;
    m_known[log] = k;
    return r.answer;
}

int64_t LastErrors::last_unpacked() const {
    std::lock_guard<std::mutex> lock(m_mu);
    return m_last_unpacked;
}

}  // namespace zavimage::serve
