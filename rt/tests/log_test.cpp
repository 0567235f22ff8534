/*
 * Tests the logger from filter text to finished line: parsing directives, choosing the one that
 * decides for a target, reading the settings from environment values, and formatting events. The
 * filter, colour and output are process-wide, so tests that log hold a Capture, which redirects
 * the output to a vector and resets output and filter at the end. The filter tests work on parsed
 * values and leave that shared state alone.
 */
#include "rt/log.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <array>
#include <thread>
#include <string>
#include <vector>

namespace quorvel::rt {
namespace {

using L = Level;

struct Capture {
    // Has no lock, so the test with several threads relies on the logger calling the output for
    // one line at a time.
    std::vector<std::string> lines;
    Capture() {
        set_log_colour(false);
        set_log_output([this](std::string_view line) { lines.emplace_back(line); });
    }
    ~Capture() {
        // The callback points at this object and must be gone before lines is destroyed.
        set_log_output({});
        set_log_filter("");
    }
};

TEST(LogFilter, ParsesDirectivesOrRejectsTheWholeValue) {
    struct Case {
        const char* name;
        const char* spec;
        // An empty optional means the text is rejected; an empty vector means it is valid but
        // enables nothing. Inside a directive, an empty level means off.
        std::optional<std::vector<LogDirective>> want;
    };
    const std::array cases = {
        Case{"empty", "", std::vector<LogDirective>{}},
        Case{"only commas and blanks", " , ,", std::vector<LogDirective>{}},
        Case{"default", "quorvel=info,zevo=warn",
             std::vector<LogDirective>{{"quorvel", L::Info}, {"zevo", L::Warn}}},
        Case{"bare level", "debug", std::vector<LogDirective>{{"", L::Debug}}},
        Case{"bare target means all levels", "zevo::socket",
             std::vector<LogDirective>{{"zevo::socket", L::Trace}}},
        Case{"levels in any case, off", "a=TRACE,b=Error,c=off",
             std::vector<LogDirective>{{"a", L::Trace}, {"b", L::Error}, {"c", std::nullopt}}},
        Case{"blanks around pieces", " quorvel = debug ,",
             std::vector<LogDirective>{{"quorvel", L::Debug}}},
        Case{"unknown level", "quorvel=loud", std::nullopt},
        Case{"one bad piece discards the good ones", "quorvel=info,zevo=", std::nullopt},
        Case{"empty target", "=info", std::nullopt},
        Case{"two equals signs", "a=b=info", std::nullopt},
        Case{"space inside target", "quor vel=info", std::nullopt},
        Case{"dangling colons", "zevo::=info", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parse_log_filter(c.spec);
        // Compared with ASSERT because the next step dereferences both optionals.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_EQ(got->directives, *c.want);
        }
    }
}

TEST(LogFilter, MostSpecificPrefixOnSegmentBoundariesDecides) {
    // The bare info is the fallback for targets that no named prefix matches. At debug,
    // quorvelx::app does not count as quorvel, falls back to info and is off.
    auto filter = *parse_log_filter("info,zevo=warn,zevo::socket=trace,zevo::net=off,quorvel=debug");
    struct Case {
        Level level;
        const char* target;
        bool want;
    };
    const std::array cases = {
        Case{L::Info, "other", true},
        Case{L::Debug, "other", false},
        Case{L::Info, "zevo", false},
        Case{L::Warn, "zevo::endpoint", true},
        Case{L::Trace, "zevo::socket", true},
        Case{L::Trace, "zevo::socket::transports::ip", true},
        Case{L::Info, "zevo::socketx", false},  // not a segment boundary: falls to zevo=warn
        Case{L::Error, "zevo::net", false},
        Case{L::Error, "zevo::net::report", false},
        Case{L::Debug, "Quorvel::node", true},  // first segment is case-insensitive
        Case{L::Debug, "QUORVEL", true},
        Case{L::Debug, "quorvelx::app", false},
        Case{L::Warn, "Zevo::Socket", true},  // later segments are exact: zevo=warn decides
        Case{L::Info, "Zevo::Socket", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        SCOPED_TRACE(static_cast<int>(c.level));
        EXPECT_EQ(filter.enabled(c.level, c.target), c.want);
    }
}

TEST(LogFilter, EnvironmentGivesFilterAndColour) {
    // Cases with an absent or unusable filter are expected to give exactly this value.
    const auto defaults = *parse_log_filter(default_log_filter);
    struct Case {
        const char* name;
        const char* quorvel_log;
        const char* no_color;
        LogFilter filter;
        bool colour;
    };
    // The two inputs are judged separately, so a bad filter does not affect colour. For the
    // filter, null means the default while an empty string means log nothing; for NO_COLOR, null
    // and empty both keep colour.
    const std::array cases = {
        Case{"unset", nullptr, nullptr, defaults, true},
        Case{"empty filter logs nothing", "", "", LogFilter{}, true},
        Case{"valid filter", "zevo=debug", "1", LogFilter{{{"zevo", L::Debug}}}, false},
        Case{"malformed filter", "zevo=debug,?", nullptr, defaults, true},
        Case{"filter not UTF-8", "zevo=debug,\xff", nullptr, defaults, true},
        Case{"overlong UTF-8", "\xc0\xaf", nullptr, defaults, true},
        Case{"NO_COLOR not UTF-8 keeps colour", nullptr, "\xff", defaults, true},
        Case{"NO_COLOR with UTF-8 text", nullptr, "j\xc3\xa4", defaults, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = log_config_from_env(c.quorvel_log, c.no_color);
        EXPECT_EQ(got.filter, c.filter);
        EXPECT_EQ(got.colour, c.colour);
    }
    // The default lets the program's own info through and nothing of others.
    EXPECT_TRUE(defaults.enabled(L::Info, "Quorvel::node"));
    EXPECT_FALSE(defaults.enabled(L::Debug, "quorvel::app"));
    EXPECT_FALSE(defaults.enabled(L::Info, "zevo::socket"));
    EXPECT_TRUE(defaults.enabled(L::Warn, "zevo::socket"));
    // No default directive matches this target, so even an error is dropped.
    EXPECT_FALSE(defaults.enabled(L::Error, "hyper"));
}

TEST(Log, LineHasTimeLevelTargetMessageAndFields) {
    Capture capture;
    ASSERT_TRUE(set_log_filter("quorvel=info"));
    QV_INFO("Quorvel::node", "connected", {"remote", "ab12cd34ef"}, {"count", 3});
    QV_WARN("quorvel::app", "plain");
    ASSERT_EQ(capture.lines.size(), 2u);
    const auto& line = capture.lines[0];
    // 2026-01-02T03:04:05.123456Z
    ASSERT_GE(line.size(), 28u);
    EXPECT_EQ(line[4], '-');
    EXPECT_EQ(line[10], 'T');
    EXPECT_EQ(line[26], 'Z');
    // The time stamp fills indexes 0 to 26. After it come a space and the level right-aligned to
    // five characters, hence two blanks before INFO. The target is printed as the caller wrote it,
    // although the filter matched it without regard to case.
    EXPECT_EQ(line.substr(27), "  INFO Quorvel::node: connected remote=ab12cd34ef count=3");
    EXPECT_EQ(capture.lines[1].substr(27), "  WARN quorvel::app: plain");
}

TEST(Log, DisabledEventsDoNotEvaluateFields) {
    Capture capture;
    ASSERT_TRUE(set_log_filter("zevo=warn"));
    int evaluated = 0;
    // Counts its calls, so the test can tell whether a field expression ran. The hidden event must
    // leave the count at 0 and the shown one raises it to 1.
    auto value = [&] { ++evaluated; return std::string("x"); };
    QV_DEBUG("zevo::socket", "hidden", {"v", value()});
    QV_ERROR("zevo::socket", "shown", {"v", value()});
    EXPECT_EQ(evaluated, 1);
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_NE(capture.lines[0].find("ERROR zevo::socket: shown v=x"), std::string::npos);
}

TEST(Log, ColourWrapsLevelAndMalformedFilterKeepsTheOldOne) {
    Capture capture;
    ASSERT_TRUE(set_log_filter("warn"));
    // The first directive is valid but the second is not, so nothing is applied and the plain warn
    // stays in force for the event below.
    EXPECT_FALSE(set_log_filter("warn,="));
    set_log_colour(true);
    QV_WARN("x", "m");
    // Capture's destructor does not touch the colour setting, so it is switched back here.
    set_log_colour(false);
    ASSERT_EQ(capture.lines.size(), 1u);
    // The escape codes enclose the padded level, so the blank before WARN is inside the coloured
    // part.
    EXPECT_NE(capture.lines[0].find("\x1b[33m WARN\x1b[0m"), std::string::npos);
}

TEST(Log, ConcurrentEventsComeOutAsWholeLines) {
    Capture capture;
    ASSERT_TRUE(set_log_filter("quorvel=debug"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) QV_DEBUG("quorvel::app", "tick", {"thread", t}, {"i", i});
        });
    }
    // The lines may be read only after all writers have ended; 4 threads with 200 events each give
    // 800.
    for (auto& th : threads) th.join();
    ASSERT_EQ(capture.lines.size(), 800u);
    for (const auto& line : capture.lines) {
        EXPECT_NE(line.find("DEBUG quorvel::app: tick thread="), std::string::npos) << line;
    }
}

TEST(Log, PlainSpdlogRecordsAreForwardedAfterInit) {
    Capture capture;
    init_logging();
    // Colour and filter are set after init_logging, so its own settings cannot alter the expected
    // text.
    set_log_colour(false);
    // Records from spdlog's default logger come out under the target log, so that is the name the
    // filter has to let through.
    ASSERT_TRUE(set_log_filter("log=info"));
    spdlog::info("from {}", "spdlog");
    spdlog::debug("hidden");
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0].substr(27), "  INFO log: from spdlog");
}

}  // namespace
}  // namespace quorvel::rt
