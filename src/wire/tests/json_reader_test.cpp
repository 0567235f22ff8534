/*
 * Tests the JSON reader in two steps: which texts it accepts, then what it keeps of them for later
 * conversion. Numbers stay as text and repeated members stay in order, so the code that turns
 * values into fields can judge both. The unsigned conversions are tried on values that have
 * already parsed, which separates a range or type fault from a syntax fault.
 */
#include "src/wire/json_reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace quorvel::wire {
namespace {

// For example, depth 2 gives "[[]]"; the cases below put the limit between 127 and 128 levels.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, AcceptsAndRefuses) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    };
    const std::array cases{
        Case{"object", R"( {"a": [1, -2.5e3, true, false, null, "x"]} )", true},
        Case{"escapes", R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")", true},
        Case{"raw utf8", "\"gr\xc3\xbc\xc3\x9f\"", true},
        Case{"byte order mark", "\xef\xbb\xbf{}", false},
        Case{"raw control char", "\"a\x01\"", false},
        Case{"invalid utf8", "\"\xc3\x28\"", false},
        Case{"overlong utf8", "\"\xc0\xaf\"", false},
        Case{"encoded surrogate", "\"\xed\xa0\x80\"", false},
        Case{"lone surrogate escape", R"("\ud800")", false},
        Case{"trailing comma", "[1,]", false},
        Case{"leading zero", "01", false},
        Case{"bare fraction", "1.", false},
        Case{"second value", "{} {}", false},
        Case{"empty", "", false},
        Case{"whitespace only", " \n\t\r", false},
        Case{"non-json whitespace", "\f{}", false},
        Case{"127 levels", nested(127), true},
        Case{"128 levels", nested(128), false},
        Case{"unquoted key", "{a:1}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = parse_json(c.text);
        EXPECT_EQ(v.has_value(), c.ok) << (v ? "" : v.error().message);
    }
}

TEST(JsonReader, KeepsDuplicateMembersAndNumberText) {
    // The repeat of "a" must survive parsing, because the record reader refuses duplicates itself
    // and needs to see both.
    auto v = parse_json(R"({"a":1,"a":1.0,"b":-0})");
    ASSERT_TRUE(v);
    ASSERT_EQ(v->members.size(), 3u);
    EXPECT_EQ(v->members[0].first, "a");
    EXPECT_EQ(v->members[1].first, "a");
    EXPECT_EQ(v->members[1].second.text, "1.0");
    EXPECT_EQ(v->members[2].second.text, "-0");
    // The pair d83d, de00 joins to U+1F600: 0x10000 + (0x3d << 10) + 0x200, four bytes in UTF-8.
    auto s = parse_json(R"("\u00e9\ud83d\ude00")");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->text, "\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(JsonReader, UnsignedConversionsAtTheirEdges) {
    struct Case {
        const char* text;
        bool u32_ok;
        bool u64_ok;
    };
    // The edges are 2^32 - 1 and 2^64 - 1. "-0", "1.0" and "1e0" are refused although their values
    // are whole numbers: plain digits are required.
    const std::array cases{
        Case{"0", true, true},
        Case{"4294967295", true, true},
        Case{"4294967296", false, true},
        Case{"18446744073709551615", false, true},
        Case{"18446744073709551616", false, false},
        Case{"-1", false, false},
        Case{"-0", false, false},
        Case{"1.0", false, false},
        Case{"1e0", false, false},
        Case{"\"1\"", false, false},
        Case{"null", false, false},
        Case{"true", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = parse_json(c.text);
        ASSERT_TRUE(v);
        EXPECT_EQ(to_u32(*v).has_value(), c.u32_ok);
        EXPECT_EQ(to_u64(*v).has_value(), c.u64_ok);
    }
}

}  // namespace
}  // namespace quorvel::wire
