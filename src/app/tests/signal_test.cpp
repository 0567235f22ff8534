// Stop signals with the page in the shell under Xvfb. The real adapter and node
// run in a network namespace of the test's own (see in_own_netns.sh): a stop
// signal while a network runs leaves no adapter and no firewall table, and the
// loop ends with 0. A second signal while the stop hangs ends the process.

#include "src/app/tests/page_script.hpp"
#include "src/app/wiring.hpp"
#include "src/main/system_adapter.hpp"
#include "src/main/tests/fakes.hpp"
#include "src/node/mesh_factory.hpp"
#include "src/shell/shell.hpp"
#include "src/shell/tests/page_driver.hpp"
#include "src/tun/run_command.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <net/if.h>
#include <unistd.h>

#include <csignal>
#include <chrono>
#include <functional>

namespace quorvel {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

using shell::test::invoke;
using shell::test::js;
using shell::test::pump_until;

bool adapter_exists() { return ::if_nametoindex("Quorvel") != 0; }
bool table_exists() { return tun::run_command("/usr/sbin/nft", {"list", "table", "inet", "quorvel"}).has_value(); }

TEST(StopSignal, TermWithARunningNetworkStopsItAndEndsWithZero) {
    if (::geteuid() != 0 || !std::getenv("QUORVEL_TEST_OWN_NETNS")) GTEST_SKIP() << "needs root in a namespace of its own";
    ASSERT_FALSE(adapter_exists()) << "the namespace is not the test's own";
    testing::Fixture fx({}, false);
    fx.app->services.adapter = std::make_shared<SystemAdapter>();
    MeshOptions options;
    options.direct = DirectEndpointOptions{};  // no relays and no lookup services
    install_mesh_node(*fx.app, std::move(options));

    rt::Runtime runtime(2, 2);
    shell::ShellHooks hooks = make_shell_hooks(fx.app, runtime);
    bool running_before = false;
    testing::after_setup(hooks, [&](shell::Shell& shell) {
        WebKitWebView* view = shell.main_web_view();
        if (!testing::page_rendered(view)) {
            ADD_FAILURE() << "the page did not render";
            return shell.request_exit(98);
        }
        EXPECT_EQ(invoke(view, "create_network", R"({"name":"LAN"})"), json::parse(R"({"ok":null})"));
        running_before = pump_until([] { return adapter_exists() && table_exists(); }, 20s);
        EXPECT_TRUE(running_before) << "the host's adapter and table never appeared";
        std::raise(SIGTERM);
    });
    auto shell = testing::build_page_shell("signaltest", fx.dir.path(), hooks);
    ASSERT_TRUE(shell) << shell.error().message;
    install_stop_signals(fx.app, runtime, **shell);
    int code = shell::test::run_with_watchdog(**shell);

    EXPECT_EQ(code, 0);
    EXPECT_TRUE(running_before);
    EXPECT_FALSE(adapter_exists());
    EXPECT_FALSE(table_exists());
    std::lock_guard lock(fx.app->session_mutex);
    EXPECT_FALSE(fx.app->session.has_value());
}

// Runs the page with the fakes in a child process; the fake node's stop never
// ends, so only a second signal can end the program.
void second_signal_during_a_stop() {
    testing::Fixture fx;
    fx.factory->stop_hangs = true;
    rt::Runtime runtime(2, 2);
    shell::ShellHooks hooks = make_shell_hooks(fx.app, runtime);
    testing::after_setup(hooks, [&](shell::Shell& shell) {
        WebKitWebView* view = shell.main_web_view();
        if (!testing::page_rendered(view)) std::_Exit(3);
        if (invoke(view, "create_network", R"({"name":"LAN"})") != json::parse(R"({"ok":null})")) std::_Exit(4);
        if (!pump_until([&] { return fx.factory->last_node != nullptr; }, 10s)) std::_Exit(5);
        std::raise(SIGTERM);
        if (!pump_until([&] { return fx.factory->last_node->stop_begun.load(); }, 10s)) std::_Exit(6);
        std::raise(SIGINT);
        pump_until([] { return false; }, 10s);
        std::_Exit(7);  // the second signal did not end the program
    });
    auto shell = testing::build_page_shell("signaltest-child", fx.dir.path(), hooks);
    if (!shell) std::_Exit(2);
    install_stop_signals(fx.app, runtime, **shell);
    shell::test::run_with_watchdog(**shell);
    std::_Exit(8);
}

TEST(StopSignal, ASecondSignalDuringTheStopEndsAtOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(second_signal_during_a_stop(), ::testing::ExitedWithCode(128 + SIGINT), "");
}

}  // namespace
}  // namespace quorvel
