// zavimage log: an audit log's lines as they were written, its folded runs
// unfolded, on standard output.
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "errors.h"
#include "platform/platform.h"
#include "report/audit_log.h"

namespace zavimage {

// Inflates the log in 64 KiB pieces, cuts the text into lines and sends each through an Unfolder,
// whose output goes to standard output. The carry buffer, the unfolder and the zlib stream keep
// their state from one read to the next, so a line or a gzip member may span reads. A log that
// breaks off is reported on standard error, and the exit code stays kExitOk.
int cmd_log(const Options& o) {
    if (o.input.empty()) throw ToolError(kExitUsage, "log: no LOGFILE given");
    platform::File f = platform::File::open(o.input, platform::OpenMode::ReadOnly);
    const int64_t size = f.size();
    audit_log::Unfolder unfolder;
    std::vector<std::string> lines;
    std::string pending;
    auto put = [&](const char* p, size_t n) {
        pending.append(p, n);
        size_t from = 0;
        for (size_t nl; (nl = pending.find('\n', from)) != std::string::npos; from = nl + 1) {
            std::string l = pending.substr(from, nl - from);
            if (!l.empty() && l.back() == '\r') l.pop_back();
            unfolder.take(l, lines);
            for (const std::string& out : lines) {
                std::fwrite(out.data(), 1, out.size(), stdout);
                std::fputc('\n', stdout);
            }
            lines.clear();
        }
        // Text after the last newline waits for the next call: "ab\ncd" prints ab and keeps cd.
        pending.erase(0, from);
    };
    // Member after member, as zcat reads it.
    z_stream z{};
    // 15 is zlib's largest window; adding 16 makes it accept the gzip wrapper only.
    if (inflateInit2(&z, 15 + 16) != Z_OK) throw ToolError(kExitFile, "log: no memory to unpack '" + o.input + "'");
    std::vector<unsigned char> in(1 << 16);
    std::vector<char> out(1 << 16);
    int64_t at = 0;
    bool whole = true;  // the last member read was whole
    while (true) {
        if (z.avail_in == 0) {
            const size_t n = at < size ? f.read_at(at, in.data(), in.size()) : 0;
            if (n == 0) break;
            at += static_cast<int64_t>(n);
            z.next_in = in.data();
            z.avail_in = static_cast<uInt>(n);
        }
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        // Cleared before the result is known, so input that ends inside a member leaves it false.
        // An empty file never gets here and counts as whole.
        whole = false;
        put(out.data(), out.size() - z.avail_out);
        if (rc == Z_STREAM_END) {
            whole = true;
            // The reset leaves next_in and avail_in alone, so the next member starts in the bytes
            // still in the buffer.
            if (inflateReset(&z) != Z_OK) break;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            break;
        }
    }
    inflateEnd(&z);
    std::fflush(stdout);
    if (!whole || z.avail_in > 0) {
        std::fprintf(stderr, "zavimage: log: '%s' ends in a part of a gzip member (a session killed while it wrote): read up to there\n",
                     o.input.c_str());
    }
    return kExitOk;
}

}  // namespace zavimage
