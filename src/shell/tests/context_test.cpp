/*
 * Checks the data a shell starts from: version parsing, the generated context, the thread it is
 * built on, and the icon sizes for a given DPI.
 */
#include "src/shell/context.hpp"
#include "src/shell/tests/test_pages.hpp"
#include "src/shell/window_icon.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>

namespace quorvel::shell {
namespace {

TEST(SemVer, Cases) {
    EXPECT_EQ(parse_semver("0.3.2"), (SemVer{0, 3, 2, "", ""}));
    EXPECT_EQ(parse_semver("1.20.3-rc.1+build.5"), (SemVer{1, 20, 3, "rc.1", "build.5"}));
    // Besides missing or extra parts, these cover a leading zero ("01"), an empty pre-release
    // after the hyphen and an empty identifier between two dots.
    const std::array<const char*, 8> bad{"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+a..b"};
    for (const char* b : bad) {
        SCOPED_TRACE(b);
        EXPECT_FALSE(parse_semver(b));
    }
}

TEST(Context, GeneratedFromConstantData) {
    ShellContext c = generated_context(test::test_pages());
    EXPECT_EQ(c.product_name, "Quorvel");
    EXPECT_EQ(c.version, (SemVer{0, 3, 2, "", ""}));
    EXPECT_EQ(c.csp, "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:");
    EXPECT_EQ(c.csp.size(), 74u);
    EXPECT_EQ(c.description.size(), 45u);
    ASSERT_TRUE(c.default_icon);
    EXPECT_EQ(c.default_icon->width, 64);
    // Four bytes per pixel without row padding: 64 x 64 x 4 = 16384.
    EXPECT_EQ(c.default_icon->pixels.size(), 64u * 64u * 4u);
    EXPECT_TRUE(c.permissions.admits("plugin:event|listen", "main", "", ExecutionContext::Local));
    EXPECT_NE(c.bridge_script.find("window.quorvel"), std::string::npos);
}

// The icon comes out of the asset table, so an empty table gives a context without one and not a
// failure.
TEST(Context, MissingIconGivesNoDefaultIcon) {
    const AssetTable empty(AssetTableData{});
    EXPECT_FALSE(generated_context(empty).default_icon);
}

TEST(ContextThread, RunsWithAnEightMebibyteStack) {
    std::size_t stack = 0;
    bool other_thread = false;
    const pthread_t caller = pthread_self();
    // The callback fills locals of this test by reference, and they are checked only after the
    // call has returned the finished context.
    ShellContext c = build_on_context_thread([&] {
        pthread_attr_t attr;
        // Fills attr with the running thread's real values; the attributes then have to be
        // destroyed again.
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        other_thread = !pthread_equal(caller, pthread_self());
        // Uses far more than a default 1 MiB reservation would allow.
        volatile char big[4 * 1024 * 1024];
        // Writing both ends through volatile keeps the array from being optimised away and touches
        // its full 4 MiB extent.
        big[0] = 1;
        big[sizeof big - 1] = 2;
        return generated_context(test::test_pages());
    });
    EXPECT_TRUE(other_thread);
    EXPECT_GE(stack, 8u * 1024u * 1024u);
    EXPECT_EQ(c.product_name, "Quorvel");
}

TEST(IconSizes, FollowTheDpiWithAFloorOf16) {
    struct Case {
        int dpi;
        IconSizes sizes;
    };
    // Sizes scale from 32 and 16 at 96 DPI, so 144 gives 48 and 24. A DPI of 0 counts as 96. At 48
    // the small icon would be 8 and is raised to 16.
    const std::array<Case, 5> cases{{{0, {32, 16}}, {96, {32, 16}}, {144, {48, 24}}, {192, {64, 32}}, {48, {16, 16}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dpi);
        EXPECT_EQ(icon_sizes(c.dpi), c.sizes);
    }
}

}  // namespace
}  // namespace quorvel::shell
