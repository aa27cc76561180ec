// The pieces of a several-unit read that need no unit: the --unit list, the
// {unit} pattern, the texts handed to a child, and the child's arguments.
#include "cli/multi_unit.h"

#include <gtest/gtest.h>

#include "platform/child_process.h"

namespace zavimage {
namespace {

// Indices may be decimal or hex and keep the order in which they were typed. Empty items, repeats
// and signs are refused, and so is 4294967296, one more than 32 bits can hold. The word for all
// units is accepted in lower case but not in capitals.
TEST(UnitSelection, ListsAllAndRefusals) {
    struct Case {
        const char* text;
        bool ok;
        bool all;
        std::vector<uint32_t> indices;
    };
    const Case cases[] = {
        {"all", true, true, {}},       {"0,2", true, false, {0, 2}},  {"5", true, false, {5}},
        {"3,0x1", true, false, {3, 1}}, {"0,,2", false, false, {}},    {"0,", false, false, {}},
        {",1", false, false, {}},      {"1,1", false, false, {}},     {"ALL", false, false, {}},
        {"4294967296", false, false, {}}, {"-1", false, false, {}},  {"", false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        const auto s = parse_unit_selection(c.text, error);
        ASSERT_EQ(s.has_value(), c.ok) << error;
        // A refused list has no value to look at, so the case ends once the error text is known to
        // be there.
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(s->all, c.all);
        EXPECT_EQ(s->indices, c.indices);
    }
}

// The braces must match exactly: an incomplete {unit stays in the name as ordinary text.
TEST(UnitPattern, EveryOccurrenceIsReplaced) {
    EXPECT_EQ(expand_unit_pattern("disk{unit}.img", 2), "disk2.img");
    EXPECT_EQ(expand_unit_pattern("{unit}/u{unit}", 10), "10/u10");
    EXPECT_EQ(expand_unit_pattern("plain.img", 1), "plain.img");
    EXPECT_EQ(expand_unit_pattern("{uni}{unit", 1), "{uni}{unit");
}

TEST(UnitIdentityArgument, AnyBytesSurviveAndMalformedIsRefused) {
    // The length of 9 takes in the zero byte in the middle and the one that ends the literal, so
    // both have to survive the round trip.
    const UnitIdentity id{"UNIT A", std::string("x\0y\"'\\ .", 9), "", "\xff\x01"};
    const std::string text = encode_identity(id);
    // The encoded text holds nothing but lower-case hex digits and dots, so quotes, spaces and
    // zero bytes in an identity can't upset a command line.
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef."), std::string::npos);
    EXPECT_EQ(decode_identity(text), id);
    // Refused are too few or too many fields, an odd number of digits, and characters that aren't
    // hex.
    for (const char* bad : {"", "41.42.43", "41.42.43.44.45", "4.42.43.44", "zz.42.43.44", "41.42.43.4G"})
        EXPECT_FALSE(decode_identity(bad).has_value()) << bad;
    // Three dots separate four empty texts, which is a valid identity.
    EXPECT_TRUE(decode_identity("...").has_value());
}

TEST(ChildArguments, UnitOutputAndProgressAreReplacedInEverySpelling) {
    const UnitIdentity id{"A", "B", "C", "D"};
    // A value is never taken for an option, whatever it looks like.
    const std::vector<std::string> given = {"--unit", "all", "--count", "100", "-o", "d{unit}.img",
                                            "--case", "-o", "--notes=--unit", "--progress-fd=5", "--output=x",
                                            "-oy", "--unit=0,1", "--resume", "--examiner", "--unit",
                                            "--log-on-stderr", "--command-line", "x", "--hash-window", "--unit"};
    const std::string typed = "zavimage read --unit all -o 'd{unit}.img'";
    // The kept arguments come first in their given order, followed by the child's own set: one
    // unit index, its identity, its output path, and the progress and log options.
    const std::vector<std::string> want = {"--count", "100", "--case", "-o", "--notes=--unit", "--resume",
                                           "--examiner", "--unit", "--hash-window", "--unit", "--unit", "7",
                                           "--unit-identity", encode_identity(id), "-o", "d7.img", "--progress-fd",
                                           platform::ChildProcess::kProgressFdToken, "--log-on-stderr",
                                           "--command-line", typed};
    EXPECT_EQ(child_arguments(given, 7, id, "d7.img", typed), want);
}

// The second text is added just where the first one is shared; the unit whose first text is unique
// keeps the short label.
TEST(UnitLabels, UnitsThatShareTheirFirstTextAreToldApartByTheSecond) {
    const std::vector<UnitIdentity> units = {{"ZAV-SIM", "Simulated unit 127.0.0.5", "", ""},
                                             {"ZAV-SIM", "Simulated unit 127.0.0.6", "", ""},
                                             {"OTHER", "x", "", ""}};
    const std::vector<std::string> want = {"\"ZAV-SIM\" \"Simulated unit 127.0.0.5\"",
                                           "\"ZAV-SIM\" \"Simulated unit 127.0.0.6\"", "\"OTHER\""};
    EXPECT_EQ(unit_labels(units), want);
}

}  // namespace
}  // namespace zavimage
