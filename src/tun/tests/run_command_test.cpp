/*
 * Checks how a finished command becomes a result: exit code 0 gives success, any other code gives
 * an error whose text is chosen from the captured output. The first test feeds that choice
 * directly with strings, and the others start real shells. Since success returns no output, tests
 * that inspect what a child saw let it print and then exit with a nonzero code.
 */
#include "src/tun/run_command.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>

namespace quorvel::tun {
namespace {

TEST(CommandFailureText, PicksAndCleansTheMessage) {
    struct Case {
        const char* name;
        std::string out, err, want;
    };
    const Case cases[] = {
        {"nothing written", "", "", "ip meldet: "},
        {"only white space", " \n", "\r\n\t", "ip meldet: "},
        {"stderr preferred", "listing", "Error: bad\n", "ip meldet: Error: bad"},
        {"stdout when stderr is blank", "\n\nfirst\nsecond\n\n", "  \n", "ip meldet: first\nsecond"},
        {"inner line breaks stay", "", "\n a\n\n b \n", "ip meldet: a\n\n b"},
        {"invalid UTF-8 replaced", "", "x\xFFy\xC3", "ip meldet: x\xEF\xBF\xBDy\xEF\xBF\xBD"},
        {"overlong and surrogate forms replaced", "", "\xC0\xAF-\xED\xA0\x80", "ip meldet: \xEF\xBF\xBD\xEF\xBF\xBD-\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"valid multibyte kept", "", "Gerät “x”", "ip meldet: Gerät “x”"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The replacement is per invalid byte: the two bytes C0 AF give two U+FFFD, the three
        // bytes ED A0 80 give three.
        EXPECT_EQ(command_failure_text("ip", c.out, c.err), c.want);
    }
}

TEST(RunCommand, ExitCodesOutputAndVerbatimArguments) {
    EXPECT_TRUE(run_command("/bin/sh", {"-c", "echo fine; exit 0"}));

    // The word after the script becomes $0, so the last argument arrives as $1. The script quotes
    // it, which leaves its $(x) and semicolon as plain text.
    auto failed = run_command("/bin/sh", {"-c", "echo to-stdout; printf '%s\\n' \"$1\" >&2; exit 3", "sh", "a;b $(x) 'q'"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "sh meldet: a;b $(x) 'q'") << "no shell sees the argument";

    auto silent = run_command("/bin/sh", {"-c", "echo only-stdout; exit 1"});
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().text(), "sh meldet: only-stdout");

    auto missing = run_command("/nonexistent/quorvel-program", {});
    ASSERT_FALSE(missing);
    // The program never started, so the error carries errno rather than an exit code.
    EXPECT_EQ(missing.error().system_error, ENOENT);
}

TEST(RunCommand, ChildrenGetOnlyAFixedEnvironment) {
    ::setenv("QUORVEL_SECRET_TEST_VALUE", "leak", 1);
    // The child prints its environment as its error text.
    auto r = run_command("/bin/sh", {"-c", "env | grep -v '^PWD=\\|^SHLVL=\\|^_=' | sort >&2; exit 1"});
    ::unsetenv("QUORVEL_SECRET_TEST_VALUE");
    // The script filters out PWD, SHLVL and _ because a shell may set them itself, and sorts the
    // rest for a stable order.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "sh meldet: LC_ALL=C\nPATH=/usr/sbin:/usr/bin:/sbin:/bin");
}

TEST(RunCommand, LargeOutputOnBothStreamsDoesNotBlock) {
    // More than a pipe holds on each stream, written interleaved.
    auto r = run_command("/bin/sh", {"-c", "i=0; while [ $i -lt 3000 ]; do echo 0123456789012345678901234567890123456789; "
                                           "echo e0123456789012345678901234567890123456789 >&2; i=$((i+1)); done; exit 2"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().rfind("sh meldet: e0123", 0), 0u);
    // Each stderr line has 42 bytes, 126,000 in all. Trimming the last line break and adding the
    // 11-byte prefix gives 126,010, so even a slightly shortened text fails.
    EXPECT_GT(r.error().text().size(), 3000u * 42);
}

}  // namespace
}  // namespace quorvel::tun
