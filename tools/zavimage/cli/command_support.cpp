// The commands' shared checks and wording.
#include "cli/command_support.h"

#include "ZavAPI.h"
#include "ZavAPI_strerror.h"
#include "errors.h"
#include "report/messages.h"

namespace zavimage {

// The test is for presence, not value, so unit 0 is accepted like any other index. There is no
// fallback here, unlike cmd_cancel, which takes unit 0 when the option is absent.
uint32_t require_unit(const Options& o) {
    if (!o.unit) throw ToolError(kExitUsage, o.command + " needs --unit N (see 'zavimage list')");
    return *o.unit;
}

// The order matters: once lba is known not to be negative and count to be at least 1, the
// subtraction in the last test cannot overflow.
void check_range(int64_t lba, int64_t count) {
    if (lba < 0) throw ToolError(kExitUsage, "--lba must not be negative");
    if (count < 1) throw ToolError(kExitUsage, "--count must be at least 1");
    // Written as a subtraction because lba + count could itself overflow a signed 64-bit number.
    // With 512-byte sectors kMaxSectorEnd is 2^54 - 1, so for count 1 the largest lba accepted is
    // 2^54 - 2.
    if (lba > kMaxSectorEnd - count) throw ToolError(kExitUsage, "the range ends beyond the largest possible LBA");
}

// The fallback applies only when the option was not given. An explicit 0 is kept and comes back as
// zero seconds, which the help text defines as no limit.
std::chrono::seconds timeout_of(const Options& o, int fallback) {
    return std::chrono::seconds(o.timeout_s.value_or(fallback));
}

std::string result_text(uint32_t code) {
    return std::to_string(code) + " (" + zavapi_strerror(code) + ")";
}

std::string display_text(const std::string& raw) {
    // Bounded, escaped: a unit's texts are untrusted bytes.
    std::string q = quote_text(raw);
    // Drops the first and last character, the quotes that quote_text puts around the text. This
    // relies on the result having at least those two characters, even for an empty text.
    return q.substr(1, q.size() - 2);
}

// Exit code and progress word for an operation that did not end with 0.
int exit_for(const OperationOutcome& out, std::string& word) {
    // How the wait ended takes precedence over the unit's code: after an interrupt or a timeout
    // out.code is not looked at, so the exit code names the local cause even if the unit also
    // reported a result.
    switch (out.end) {
        case OperationEnd::Interrupted:
            word = "interrupted";
            note("interrupted: the operation was cancelled");
            return kExitInterrupted;
        case OperationEnd::TimedOut:
            word = "timeout";
            note("no data and no end from the unit for too long: the operation was cancelled");
            return kExitTimeout;
        case OperationEnd::Ended:
            break;
    }
    // Reached only when the operation ended by itself. Code 0 is handled here too, so a caller may
    // pass in any outcome and not just a failed one.
    if (out.code == ZAV_STATUS_OK) {
        word = "done";
        return kExitOk;
    }
    // A cancelled and a failed operation share one exit code; only the progress word tells them
    // apart.
    word = out.code == ZAV_STATUS_CANCELLED ? "cancelled" : "failed";
    return kExitUnitResult;
}


// The texts are passed as arguments and never as the format, so a percent sign in a unit's text is
// printed as it is. The temporary strings behind the c_str() pointers live until the whole note()
// call has finished.
void describe_unit(uint32_t index, const UnitIdentity& u) {
    note("unit %u: \"%s\" \"%s\", source \"%s\" \"%s\"", index, display_text(u.zav_text1).c_str(),
         display_text(u.zav_text2).c_str(), display_text(u.source_text1).c_str(),
         display_text(u.source_text2).c_str());
}

}  // namespace zavimage
