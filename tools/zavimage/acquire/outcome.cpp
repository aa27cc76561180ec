// How an acquisition's end maps onto its verdict, reason and exit code.
#include "acquire/outcome.h"

#include <cstdio>

#include "ZavAPI.h"
#include "ZavAPI_strerror.h"
#include "errors.h"

namespace zavimage {
namespace {

// Gives a code in decimal and in hex of at least four digits, then the library's text for it: 26
// starts as "26 (0x001a: ". The buffer holds only the numbers, at most 24 characters for 32 bits;
// the text, whose length is not known here, is appended as a string.
std::string code_text(uint32_t code) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%u (0x%04x: ", code, code);
    return buf + std::string(zavapi_strerror(code)) + ")";
}

}  // namespace

std::string sectors_text(int64_t n) { return std::to_string(n) + (n == 1 ? " sector" : " sectors"); }

std::string AcquisitionOutcome::result_word() const {
    switch (verdict) {
        case Verdict::Complete: return "complete";
        case Verdict::CompleteWithBad: return "complete with bad sectors";
        case Verdict::Incomplete: break;
    }
    return "incomplete";
}

std::string AcquisitionOutcome::banner() const {
    switch (verdict) {
        case Verdict::Complete: return reason.empty() ? "COMPLETE" : "COMPLETE (" + reason + ")";
        case Verdict::CompleteWithBad:
            return "COMPLETE WITH " + std::to_string(bad) + (bad == 1 ? " BAD SECTOR" : " BAD SECTORS");
        case Verdict::Incomplete: break;
    }
    return "INCOMPLETE: " + reason;
}

// Goes from the strongest cause to the weakest, and the first match decides. A file error
// therefore hides an interrupt that came with it, and missing sectors outrank bad ones: 5 missing
// and 3 bad give Incomplete, not CompleteWithBad. Moving a check changes the exit code that
// callers see.
AcquisitionOutcome classify(const SessionFacts& f) {
    AcquisitionOutcome o;
    o.bad = f.bad;
    // Fills the shared o and returns a copy, so the bad count set above survives in an incomplete
    // outcome too.
    auto incomplete = [&](int exit_code, const char* word, std::string reason) {
        o.verdict = Verdict::Incomplete;
        o.exit_code = exit_code;
        o.progress_word = word;
        o.reason = std::move(reason);
        return o;
    };
    // no_space counts only together with file_error; alone it changes nothing.
    if (f.file_error) {
        if (f.no_space) return incomplete(kExitNoSpace, "failed", "the destination is full");
        return incomplete(kExitFile, "failed", "the image could not be written: " + f.file_error_text);
    }
    switch (f.end.end) {
        case OperationEnd::Interrupted:
            if (!f.interrupted_by.empty())
                return incomplete(kExitInterrupted, "interrupted", "cancelled " + f.interrupted_by);
            return incomplete(kExitInterrupted, "interrupted", "interrupted (SIGINT/SIGTERM), the read was cancelled");
        case OperationEnd::TimedOut:
            return incomplete(kExitTimeout, "timeout",
                              "the unit vanished: no data and no end for " + std::to_string(f.timeout_s) +
                                  " s, the read was cancelled");
        case OperationEnd::Ended: break;
    }
    // Only a cancel that run_operation did not make itself gets here, since its own cancels end as
    // Interrupted or TimedOut. It makes the outcome incomplete even if no sector is missing.
    if (f.end.code == ZAV_STATUS_CANCELLED) return incomplete(kExitUnitResult, "cancelled", "cancelled at the unit");
    if (f.not_read > 0) {
        std::string why = sectors_text(f.not_read) + " never arrived";
        if (!f.refused.empty()) {
            // Only the first refused run is spelled out. LBA 100 with count 8 reads "100..107",
            // the last sector being lba + count - 1; a single sector has no range. Three refused
            // runs add "and 2 more run(s)".
            const SectorRun& first = f.refused.front();
            why += " (the unit would not give LBA " + std::to_string(first.lba) +
                   (first.count > 1 ? ".." + std::to_string(first.lba + first.count - 1) : std::string()) +
                   (f.refused.size() > 1 ? " and " + std::to_string(f.refused.size() - 1) + " more run(s)"
                                         : std::string()) +
                   (f.unit_error ? ", result code " + code_text(*f.unit_error) : std::string()) + ")";
        }
        else if (f.unit_error)
            why += " (the unit's result code " + code_text(*f.unit_error) + ")";
        return incomplete(kExitIncomplete, "incomplete", why);
    }
    // reason stays empty here, because banner() builds its text from the bad count.
    if (f.bad > 0) {
        o.verdict = Verdict::CompleteWithBad;
        o.exit_code = kExitBadSectors;
        o.progress_word = "bad-sectors";
        return o;
    }
    // exit_code keeps its initial 0 unless a unit error changes it below.
    o.verdict = Verdict::Complete;
    o.progress_word = "done";
    if (f.unit_error) {
        // Every sector arrived with status 0, yet the unit reported an error:
        // the data are whole, but the unit's word is not dropped.
        o.reason = "the unit reported result code " + code_text(*f.unit_error) +
                   " although every sector arrived with status 0";
        o.exit_code = kExitUnitResult;
    }
    return o;
}

}  // namespace zavimage
