/*
 * Turns one read command for several units into what each child process needs, and does so purely
 * on strings. The unit list is parsed into indices, and the output pattern is expanded once per
 * index. The child's argument list is then built from the user's own arguments, with the unit's
 * identity packed into one hex argument that decode_identity can unpack again. Labels for the
 * progress lines are worked out from the whole set of units. The functions share no changing
 * state, only constant tables, so they need no order of calls beyond handing one result to the
 * next.
 */
#include "cli/multi_unit.h"

#include <algorithm>

#include "platform/child_process.h"

namespace zavimage {

// Splits at commas and converts each piece. For "0,2" the comma is at 1, so the first piece is "0"
// and start becomes 2; no further comma is found, the second piece is "2", and the list {0, 2} is
// returned. The word "all" counts only as the entire text: in "0,all" it goes to parse_number like
// any other piece. On failure error is set and the indices gathered so far are discarded.
std::optional<UnitSelection> parse_unit_selection(const std::string& text, std::string& error) {
    UnitSelection s;
    if (text == "all") {
        s.all = true;
        return s;
    }
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const std::string part = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const auto v = parse_number(part);
        // The upper limit has to be tested before the cast below, which would turn 4294967296 into
        // unit 0.
        if (!v || *v > UINT32_MAX) {
            error = "'" + text + "' is not a unit index, a comma-separated list of them, or 'all'";
            return std::nullopt;
        }
        const auto index = static_cast<uint32_t>(*v);
        // Compared as numbers after conversion, not as text. A repeated index would give two
        // children the same output name, since expand_unit_pattern depends on the index alone.
        if (std::find(s.indices.begin(), s.indices.end(), index) != s.indices.end()) {
            error = "unit " + part + " is given twice";
            return std::nullopt;
        }
        s.indices.push_back(index);
        if (comma == std::string::npos) return s;
        // After a trailing comma start equals text.size(); substr accepts that position and yields
        // an empty piece, which goes through parse_number like the others.
        start = comma + 1;
    }
}

// Copies the text up to each token, then the index: "disk{unit}.img" with unit 2 gives "disk" +
// "2" + ".img". A pattern without the token comes back unchanged, so all units then get the same
// name.
std::string expand_unit_pattern(const std::string& pattern, uint32_t unit) {
    static const std::string kToken = "{unit}";
    std::string out;
    size_t at = 0;
    for (;;) {
        const size_t hit = pattern.find(kToken, at);
        out += pattern.substr(at, hit == std::string::npos ? std::string::npos : hit - at);
        if (hit == std::string::npos) return out;
        out += std::to_string(unit);
        // Continues behind the token in the pattern, not in the output, so inserted digits are
        // never searched again and each round moves forward.
        at = hit + kToken.size();
    }
}

// Two lowercase hex digits per byte, with a dot between texts. The texts "AB", "", "C", "" become
// "4142..43.": an empty text leaves nothing between its dots, yet keeps its place.
std::string encode_identity(const UnitIdentity& id) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (const std::string* t : {&id.zav_text1, &id.zav_text2, &id.source_text1, &id.source_text2}) {
        if (t != &id.zav_text1) out += '.';
        // The unsigned type matters: with a signed char a byte of 0x80 or above would be negative,
        // and c >> 4 would index in front of kHex.
        for (unsigned char c : *t) {
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Reverses encode_identity and accepts only its format: lowercase digits in pairs and exactly
// three dots. "4142..43." gives back "AB", "", "C", "".
std::optional<UnitIdentity> decode_identity(const std::string& text) {
    // Starts with one empty part and adds one per dot, so the number of parts is the number of
    // dots plus one, even where texts are empty.
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '.') {
            parts.emplace_back();
            ++i;
            continue;
        }
        auto nibble = [](char c) {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        };
        // The length test comes first and guards text[i + 1]. A dot in the middle of a pair is
        // rejected too, because nibble returns -1 for it.
        if (i + 1 >= text.size() || nibble(text[i]) < 0 || nibble(text[i + 1]) < 0) return std::nullopt;
        parts.back() += static_cast<char>(nibble(text[i]) << 4 | nibble(text[i + 1]));
        i += 2;
    }
    if (parts.size() != 4) return std::nullopt;
    // The parts are assigned by position, so the order of the texts in encode_identity and of the
    // members in UnitIdentity must stay the same.
    return UnitIdentity{parts[0], parts[1], parts[2], parts[3]};
}

std::vector<std::string> child_arguments(const std::vector<std::string>& args, uint32_t index,
                                         const UnitIdentity& identity, const std::string& output,
                                         const std::string& command_line) {
    // The options that take a value; a value is never read as an option.
    static const std::vector<std::string> kWithValue = {
        "--unit", "--lba", "--count", "-o", "--output", "-i", "--input", "--split", "--hash", "--format",
        "--case", "--evidence", "--examiner", "--description", "--notes", "--progress-fd", "--timeout", "--wait",
        "--unit-identity", "--hash-window", "--compress", "--segment-size", "--command-line"};
    // Those whose value the parent sets for each child.
    static const std::vector<std::string> kReplaced = {"--unit", "-o", "--output", "--progress-fd", "--unit-identity",
                                                       "--command-line", "--log-on-stderr"};
    auto is = [](const std::vector<std::string>& list, const std::string& a) {
        return std::find(list.begin(), list.end(), a) != list.end();
    };
    // Copies args one by one, leaving out the replaced options together with their values. From
    // "--unit" "0,2" "--lba" "5" only "--lba" "5" remains, and the child's own "--unit" with its
    // single index is appended at the end.
    std::vector<std::string> out;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::string name = a;
        bool takes_next = false;
        // In the --name=value form the value is part of the same argument, so takes_next stays
        // false and the following argument is examined by itself.
        if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
            name = a.substr(0, a.find('='));
        } else if (a.size() > 2 && a[0] == '-' && a[1] != '-') {
            name = a.substr(0, 2);  // -oNAME
        } else {
            // Only a name in kWithValue takes the next argument along. A replaced option that has
            // a value must therefore be in both lists; otherwise its name would be dropped and its
            // value left behind as a stray argument.
            takes_next = is(kWithValue, a);
        }
        const bool drop = is(kReplaced, name);
        if (!drop) out.push_back(a);
        // Moves past the value without examining it, so in "--notes" "--unit" the second word is
        // kept as the text of the notes. The bound covers an option that stands last with its
        // value missing.
        if (takes_next && i + 1 < args.size()) {
            ++i;
            if (!drop) out.push_back(args[i]);
        }
    }
    // The child's standard error is its audit log; its record shows the
    // command line the examiner typed, not the child's.
    out.insert(out.end(), {"--unit", std::to_string(index), "--unit-identity", encode_identity(identity), "-o",
                           output, "--progress-fd", platform::ChildProcess::kProgressFdToken, "--log-on-stderr",
                           "--command-line", command_line});
    return out;
}

std::vector<std::string> unit_labels(const std::vector<UnitIdentity>& units) {
    std::vector<std::string> out;
    for (const UnitIdentity& u : units) {
        // The count includes the unit itself, so 1 means its first text is unique. With first
        // texts "A", "A", "B", the first two units get both texts in their labels and the third is
        // labelled "B" alone.
        const auto same_first = std::count_if(units.begin(), units.end(),
                                              [&](const UnitIdentity& v) { return v.zav_text1 == u.zav_text1; });
        out.push_back(same_first > 1 ? quote_text(u.zav_text1) + " " + quote_text(u.zav_text2) : quote_text(u.zav_text1));
    }
    return out;
}

}  // namespace zavimage
