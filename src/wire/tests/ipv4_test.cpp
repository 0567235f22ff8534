/*
 * Pins the strict address parser to one spelling per address: each accepted text must also come
 * back unchanged from the formatter.
 */
#include "src/wire/ipv4.hpp"

#include <gtest/gtest.h>

#include <array>

namespace quorvel::wire {
namespace {

TEST(Ipv4Strict, AcceptsOnlyTheOneDottedDecimalForm) {
    struct Case {
        const char* text;
        bool ok;
    };
    const std::array cases{
        Case{"0.0.0.0", true},          Case{"255.255.255.255", true}, Case{"10.77.0.2", true},
        Case{"01.2.3.4", false},        Case{"1.2.3.00", false},       Case{"256.1.1.1", false},
        Case{"1.2.3", false},           Case{"1.2.3.4.5", false},      Case{" 1.2.3.4", false},
        Case{"1.2.3.4 ", false},        Case{"1.2.3.4:80", false},     Case{"1.2.3.4/24", false},
        Case{"", false},                Case{"1..2.3", false},         Case{"+1.2.3.4", false},
        Case{"1.2.3.1000", false},      Case{"0000.1.1.1", false},     Case{"1.2.3.4.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto ip = parse_ipv4_strict(c.text);
        EXPECT_EQ(ip.has_value(), c.ok);
        if (ip) {
            EXPECT_EQ(ipv4_text(*ip), c.text);
        }
    }
}

}  // namespace
}  // namespace quorvel::wire
