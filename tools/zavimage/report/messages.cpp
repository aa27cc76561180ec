// zavimage's message lines.
#include "report/messages.h"

#include <cstdarg>
#include <cstdio>

#include "report/audit_log.h"

namespace zavimage {

// Turns printf-style arguments or a finished string into one message line. The formatted path
// builds its text and hands it to the plain one, which writes to standard error and passes the
// same text to the audit log. Separate helpers give digest names their usual spelling and join
// digest results into one comma-separated string.
void note(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char small[1024];
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    std::string text;
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        text = small;
    } else if (n >= 0) {
        // The first pass used up ap, so this one needs the copy; the extra byte holds the
        // terminating NUL.
        text.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(text.data(), text.size(), fmt, again);
        text.resize(static_cast<size_t>(n));
    }
    va_end(again);
    say(text);
}

void say(const std::string& text) {
    // A child's standard error is its log: the line goes there once, timed.
    if (!audit_log::is_on_stderr()) {
        std::fputs(("zavimage: " + text + "\n").c_str(), stderr);
        std::fflush(stderr);
    }
    audit_log::line("zavimage", text);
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
