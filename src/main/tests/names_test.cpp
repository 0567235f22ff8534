/*
 * Checks the conversion between ids and invite codes, and the cleaning of display names, with
 * tables of inputs and expected results. Codes come from invite_code, are altered as text and go
 * back through read_invite_code, which yields an id or nothing. sanitize_name has no failure
 * result: it falls back to a fixed name when nothing usable is left.
 */
#include "src/main/names.hpp"
#include "src/main/tests/fakes.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

using testing::test_id;

TEST(InviteCode, FormAndRoundTrip) {
    for (std::uint8_t n : {1, 2, 77, 200}) {
        auto id = test_id(n);
        auto code = invite_code(id);
        SCOPED_TRACE(code);
        // Three characters of prefix plus 52 of body. At 5 bits each the body holds 260 bits,
        // which is 32 bytes with 4 bits over.
        ASSERT_EQ(code.size(), 55u);
        EXPECT_TRUE(code.starts_with("QV-"));
        // The search starts at 3 because the hyphen of the prefix is not in the alphabet.
        EXPECT_EQ(code.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567", 3), std::string::npos);
        EXPECT_EQ(read_invite_code(code), id);
    }
}

TEST(InviteCode, ReadingIsLenientAboutCaseAndSeparators) {
    const auto id = test_id(5);
    const std::string code = invite_code(id);
    const std::string body = code.substr(3);
    std::string lower = body;
    // The cast matters: tolower is undefined for negative char values.
    for (auto& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    // The prefix counts as QV- or qv- but not mixed, while the body may be in either case. The hex
    // form is accepted in small letters and refused in capitals. In the last row the final 7 has
    // the value 31, binary 11111; that character carries one data bit, so its 4 spare bits are not
    // zero and the code is refused.
    const std::vector<Case> cases{
        {"as made", code, true},
        {"wrapped in white space", " \n\t" + code + "\r\n\u3000", true},
        {"small prefix and body", "qv-" + lower, true},
        {"bare body", body, true},
        {"groups split by spaces and hyphens", "QV-" + body.substr(0, 10) + " - " + body.substr(10, 20) + "\n" + body.substr(30), true},
        {"hex id", id.to_string(), true},
        {"hex id in capitals", [&] {
             auto s = id.to_string();
             for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
             return s;
         }(), false},
        {"mixed-case prefix stays in the text", "Qv-" + body, false},
        {"prefix alone", "QV-", false},
        {"one character missing", code.substr(0, 54), false},
        {"empty", "", false},
        {"non-zero trailing bits", "QV-" + body.substr(0, 51) + "7", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_invite_code(c.text);
        EXPECT_EQ(r.has_value(), c.ok);
        // EXPECT_EQ does not end the test, so a failed read must be kept away from the
        // dereference.
        if (r) {
            EXPECT_EQ(*r, id);
        }
    }
}

TEST(SanitizeName, OneRuleForEveryName) {
    // Four bytes in UTF-8. The expected 24 emoji take 96 bytes, so a limit counted in bytes would
    // cut far too early.
    const std::string emoji = "\xf0\x9f\x98\x80";  // U+1F600, one character
    std::string thirty_emoji, twenty_four_emoji;
    for (int i = 0; i < 30; ++i) thirty_emoji += emoji;
    for (int i = 0; i < 24; ++i) twenty_four_emoji += emoji;
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    };
    // The rows fix the order of steps: trim, remove controls, cut to 24, and use the fallback if
    // nothing is left. "\x01 Anna" keeps its space because the control character stops the trim
    // before it is removed. A space in place 24 stays because no trim follows the cut. Literals
    // such as "\x7f" "B" are split because B is a hex digit and would be read as part of the
    // escape.
    const std::vector<Case> cases{
        {"plain", "Anna", "Anna"},
        {"trimmed both ends", "  Anna \t\n", "Anna"},
        {"unicode white space trimmed", "\u00a0\u2003Anna\u3000\u0085", "Anna"},
        {"inner control removed, sides join", "An\tna\nB", "AnnaB"},
        {"C1 controls and DEL removed", "A\u0080\u009f\x7f" "B", "AB"},
        {"only spaces", "     ", "Unbenannt"},
        {"only controls", "\x01\x02\x1b", "Unbenannt"},
        {"empty", "", "Unbenannt"},
        {"thirty characters cut to 24", "abcdefghijklmnopqrstuvwxyz0123", "abcdefghijklmnopqrstuvwx"},
        {"characters beyond U+FFFF count once", thirty_emoji, twenty_four_emoji},
        {"cut right after a space keeps it", "abcdefghijklmnopqrstuvw xyz", "abcdefghijklmnopqrstuvw "},
        {"leading control then space is not trimmed again", "\x01 Anna", " Anna"},
        {"format characters stay", "A\u200dB", "A\u200dB"},
        {"invalid bytes become replacement characters", "A\xff" "B", "A\xef\xbf\xbd" "B"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sanitize_name(c.in), c.out);
    }
}

}  // namespace
}  // namespace quorvel
