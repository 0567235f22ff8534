/*
 * Checks which built-in commands a web page may call. A capability is resolved into tables of
 * allowed and denied commands, which are then asked with command, window label, web view label and
 * context. The glob matcher and the test that tells built-in commands from the program's own are
 * checked directly.
 */
#include "src/shell/capability.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace quorvel::shell {
namespace {

// Resolved on first use and then shared by the tests; being const, it cannot carry changes from
// one test to another.
const Permissions& page() {
    static const Permissions p = Permissions::resolve(page_capability());
    return p;
}

TEST(Capability, PageCallsAreAdmittedByTable) {
    struct Case {
        const char* name;
        const char* command;
        const char* window;
        ExecutionContext context;
        bool admitted;
    };
    const auto L = ExecutionContext::Local;
    // Command, window and context must all fit. The last two rows repeat the granted listen
    // command and change only the window label or only the context, so each refusal has a single
    // cause.
    const std::array<Case, 14> cases{{
        {"state subscription from main", "plugin:event|listen", "main", L, true},
        {"unsubscribe", "plugin:event|unlisten", "main", L, true},
        {"window query", "plugin:window|title", "main", L, true},
        {"internal maximise toggle", "plugin:window|internal_toggle_maximize", "main", L, true},
        {"app name", "plugin:app|name", "main", L, true},
        {"path join", "plugin:path|join", "main", L, true},
        {"clipboard write is not granted", "plugin:clipboard-manager|write_text", "main", L, false},
        {"clipboard read is not granted", "plugin:clipboard-manager|read_text", "main", L, false},
        {"closing the window is not granted", "plugin:window|close", "main", L, false},
        {"hiding the window is not granted", "plugin:window|hide", "main", L, false},
        {"exiting is not granted", "plugin:app|exit", "main", L, false},
        {"new web views are not granted", "plugin:webview|create_webview_window", "main", L, false},
        {"another window label", "plugin:event|listen", "other", L, false},
        {"remote content", "plugin:event|listen", "main", ExecutionContext::Remote, false},
    }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(page().admits(c.command, c.window, "", c.context), c.admitted);
    }
    // Case-sensitive exact keys.
    EXPECT_FALSE(page().admits("plugin:event|Listen", "main", "", L));
    EXPECT_FALSE(page().admits("plugin:event|listen ", "main", "", L));
}

TEST(Capability, ResolvedTableIsSortedWithOneGrantEachAndNoDenials) {
    const auto& allowed = page().allowed();
    // An empty table would pass the sort check and the loop below unnoticed.
    ASSERT_FALSE(allowed.empty());
    EXPECT_TRUE(std::is_sorted(allowed.begin(), allowed.end(),
                               [](const auto& a, const auto& b) { return a.first < b.first; }));
    for (const auto& [command, grants] : allowed) {
        SCOPED_TRACE(command);
        // Must be fatal, because the next lines index the first grant.
        ASSERT_EQ(grants.size(), 1u);
        EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
        // The grant names no web view, which fits the empty web view label used in the queries
        // above: the window label alone admits the call.
        EXPECT_TRUE(grants[0].webviews.empty());
        EXPECT_FALSE(command.starts_with("plugin:clipboard-manager|"));
    }
    EXPECT_TRUE(page().denied().empty());
}

TEST(Capability, DenyWinsOverAllow) {
    // The window pattern "*" covers the label "any" used below. Since listen is admitted for that
    // label, the refusal of emit cannot come from the window or the context.
    Capability cap{{"*"}, {}, ExecutionContext::Local, {"core:event:default", "core:event:deny-emit"}};
    Permissions p = Permissions::resolve(cap);
    EXPECT_TRUE(p.admits("plugin:event|listen", "any", "", ExecutionContext::Local));
    EXPECT_FALSE(p.admits("plugin:event|emit", "any", "", ExecutionContext::Local));
}

// The program's own names carry no "plugin:" prefix and must not be taken for built-in ones.
TEST(Capability, ProgramCommandsAreNotBuiltins) {
    EXPECT_FALSE(is_builtin_command("get_state"));
    EXPECT_FALSE(is_builtin_command("copy_text"));
    EXPECT_TRUE(is_builtin_command("plugin:event|listen"));
}

TEST(GlobMatch, Cases) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    // A pattern has to cover the whole text, so "main" matches neither "main2" nor "mai". A star
    // may stand for nothing, as with the empty text, and a question mark takes one character.
    const std::array<Case, 9> cases{{
        {"main", "main", true},
        {"main", "main2", false},
        {"main", "mai", false},
        {"main", "", false},
        {"*", "", true},
        {"ma*", "main", true},
        {"m?in", "main", true},
        {"*n", "main", true},
        {"*x*", "main", false},
    }};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
        EXPECT_EQ(glob_match(c.pattern, c.text), c.match);
    }
}

}  // namespace
}  // namespace quorvel::shell
