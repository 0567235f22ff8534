// The real page, the real core and the shell together under Xvfb, with the
// core's in-memory adapter and node: commands from the page, state events back,
// and closing while a network runs.
#include "src/app/tests/page_script.hpp"
#include "src/app/wiring.hpp"
#include "src/main/tests/fakes.hpp"
#include "src/shell/shell.hpp"
#include "src/shell/tests/page_driver.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace quorvel {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

using shell::test::invoke;
using shell::test::js;
using shell::test::pump_until;

// Matches a whole entry, not a part of one.
bool journal_has(const testing::Journal& j, std::string_view event) {
    return std::find(j.events.begin(), j.events.end(), event) != j.events.end();
}

TEST(AppWindow, PageCommandsStateEventsAndCloseWithARunningNetwork) {
    testing::Fixture fx;
    rt::Runtime runtime(2, 2);
    shell::ShellHooks hooks = make_shell_hooks(fx.app, runtime);
    bool hidden_at_once = false;
    testing::after_setup(hooks, [&](shell::Shell& shell) {
        WebKitWebView* view = shell.main_web_view();
        // Ends the loop with code 98, so a page that fails to render also fails the exit code
        // check instead of waiting for the watchdog.
        auto fail_out = [&] { shell.request_exit(98); };
        if (!testing::page_rendered(view)) {
            ADD_FAILURE() << "the page did not render";
            return fail_out();
        }
        // The listener has to be in place before the first command, or the state event that
        // command causes could be missed.
        js(view, "window.got = []; await window.quorvel.listen('state', (p) => window.got.push(p)); return 1");

        EXPECT_EQ(invoke(view, "set_name", R"({"name":"  Ada  "})"), json::parse(R"({"ok":null})"));
        // The event reaches the page through the main loop, so the loop is pumped until it shows
        // up. The name was sent as "  Ada  " and must come back trimmed.
        EXPECT_TRUE(pump_until([&] {
            return js(view, "return window.got.some((s) => s.name === 'Ada')") == "true";
        })) << js(view, "return window.got");
        json::value state = invoke(view, "get_state");
        EXPECT_EQ(state.at("ok").at("version"), "0.3.2");
        EXPECT_EQ(state.at("ok").at("name"), "Ada");
        // A number where a string is expected must give an error reply.
        EXPECT_TRUE(invoke(view, "set_name", R"({"name":5})").as_object().contains("err"));
        EXPECT_EQ(invoke(view, "nope"), json::parse(R"({"err":"command nope not found"})"));
        EXPECT_EQ(invoke(view, "copy_text", R"({"text":"QV-1"})"), json::parse(R"({"ok":null})"));

        // A network command runs as a task and answers from there.
        EXPECT_EQ(invoke(view, "create_network", R"({"name":"LAN"})"), json::parse(R"({"ok":null})"));
        EXPECT_TRUE(pump_until([&] {
            return js(view, "return window.got.some((s) => s.session !== null && s.session !== undefined)") ==
                   "true";
        }));
        // Blocks for 300 ms without running the loop; the pump after it has a condition that is
        // never true, so it runs the loop for its full 500 ms and lets the page draw before the
        // screenshot.
        g_usleep(300000);
        pump_until([] { return false; }, 500ms);
        // ImageMagick's `import` grabs the whole display, so the test also fails where that tool
        // is missing.
        std::string shot = "import -window root " + std::string(APP_ARTIFACT_DIR) + "/app-network.png";
        EXPECT_EQ(std::system(shot.c_str()), 0);

        GtkWindow* window = shell.main_window();
        gtk_window_close(window);
        // The close request arrives through the loop; the window is hidden, not destroyed.
        hidden_at_once = pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(window)); }, 2s) &&
                         shell.main_window() == window;
    });
    auto shell = testing::build_page_shell("apptest", fx.dir.path(), hooks);
    ASSERT_TRUE(shell) << shell.error().message;
    int code = shell::test::run_with_watchdog(**shell);

    EXPECT_EQ(code, 0);
    EXPECT_TRUE(hidden_at_once);
    // The loop ended only after the network was stopped and its adapter closed.
    EXPECT_TRUE(journal_has(*fx.journal, "adapter closed"));
    {
        // The runtime still exists here with its worker threads, so the session is read under its
        // mutex.
        std::lock_guard lock(fx.app->session_mutex);
        EXPECT_FALSE(fx.app->session.has_value());
    }
    // The copied text ends up in the fixture's list, which shows that the command reached the
    // copy_text service exactly once.
    EXPECT_EQ(fx.copied, std::vector<std::string>{"QV-1"});
    std::ifstream settings(fx.dir.path() / "quorvel.json");
    std::string text{std::istreambuf_iterator<char>(settings), std::istreambuf_iterator<char>()};
    // The quotes are part of the search, so a name saved with its surrounding spaces would not
    // match.
    EXPECT_NE(text.find("\"Ada\""), std::string::npos) << text;
    EXPECT_TRUE(std::filesystem::is_directory(fx.dir.path() / "webview")) << "web view profile folder";
}

}  // namespace
}  // namespace quorvel
