// zavimage's message lines.
#include "report/messages.h"

#include <cstdarg>
#include <cstdio>

namespace zavimage {

void note(const char* fmt, ...) {
    std::fputs("zavimage: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    std::fflush(stderr);
}

const char* digest_title(const std::string& name) {
    if (name == "md5") return "MD5";
    if (name == "sha1") return "SHA-1";
    if (name == "sha256") return "SHA-256";
    if (name == "sha512") return "SHA-512";
    return name.c_str();
}

std::string digests_text(const DigestResults& d) {
    std::string s;
    for (const auto& [name, hex] : d) s += (s.empty() ? "" : ", ") + std::string(digest_title(name)) + " " + hex;
    return s;
}

}  // namespace zavimage
