// A line per thing that happens in a run, for replaying a failing seed:
// off in the runner's bulk runs (one test of a flag per line), on with
// --trace.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "sim/events.h"

namespace sim {

class Trace {
public:
    explicit Trace(FILE* out = nullptr) : m_out(out) {}
    bool On() const { return m_out != nullptr; }
    void Line(Micros now, const char* format, ...) __attribute__((format(printf, 3, 4))) {
        if (!m_out) return;
        std::fprintf(m_out, "%6lld.%06lld  ", (long long)(now / 1000000), (long long)(now % 1000000));
        va_list args;
        va_start(args, format);
        std::vfprintf(m_out, format, args);
        va_end(args);
        std::fputc('\n', m_out);
    }

private:
    FILE* m_out;
};

// A short description of a stream-driver datagram: its command and fields.
std::string DescribeDatagram(const uint8_t* bytes, size_t length);

}  // namespace sim
