/*
 * Runs the node's callbacks and the start and stop coroutines against fake nodes and adapters,
 * then checks what they left in the shared App: the config, the saved file, the stored wake-up and
 * the session. The fakes write their events as text into the fixture's journal, so the overlap
 * test can count what was started and stopped. Coroutines need something to drive them: the
 * overlap test runs its own io_context, and the last test goes through a helper.
 */
#include "src/main/commands.hpp"
#include "src/main/hooks.hpp"
#include "src/main/network.hpp"
#include "src/main/settings_file.hpp"
#include "src/main/tests/fakes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>

namespace quorvel {
namespace {

using testing::Fixture;

// The parse result is dereferenced unchecked, so pass only valid IPv4 text.
Ipv4 ip(const char* text) { return *wire::parse_ipv4_strict(text); }

// Entries 1 and 2 share the host id "h", so an update that hits both, or the later one, shows up.
// Entry 0 has another id, so picking by position fails too.
Config three_networks() {
    return Config{"", "", {SavedNetwork{Role::Member, "a", "other", std::nullopt, {}, 1},
                           SavedNetwork{Role::Host, "mine", "h", std::nullopt, {KnownMember{"old", "o", ip("10.77.0.9")}}, 2},
                           SavedNetwork{Role::Host, "second copy", "h", std::nullopt, {}, 3}}};
}

TEST(NodeHooks, PersistUpdatesTheFirstMatchingEntryInPlace) {
    struct Case {
        const char* name;
        std::string host_id;
        PersistUpdate update;
        Config expected;
    };
    const std::vector<KnownMember> table{{"m1", "Bea", ip("10.77.0.2")}, {"m2", "Carl", ip("10.77.0.3")}};
    Config members = three_networks();
    // The old member "old" is absent from the expected table; a merge would keep it.
    members.networks[1].members = table;
    Config joined = three_networks();
    joined.networks[1].name = "Dora's LAN";
    joined.networks[1].my_ip = ip("10.77.0.5");
    const std::vector<Case> cases{
        {"members replace, no merge", "h", PersistMembers{table}, members},
        {"joined sets name and address", "h", PersistJoined{"Dora's LAN", ip("10.77.0.5")}, joined},
        {"no entry: nothing changes", "forgotten", PersistMembers{table}, three_networks()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(three_networks());
        // A new fixture for each case keeps one update from leaking into the next expectation.
        NodeHooks hooks(c.host_id, f.app);
        hooks.persist_members(c.update);
        EXPECT_EQ(f.app->config, c.expected);
        EXPECT_EQ(load_config(f.dir.path()), c.expected);  // saved in every case
        EXPECT_TRUE(f.app->changed.pending());
    }
}

TEST(NodeHooks, NotifyChangedStoresOneWakeUp) {
    Fixture f;
    NodeHooks hooks("h", f.app);
    // Checked first, so the later true result must come from the loop and not from building the
    // fixture or the hooks.
    EXPECT_FALSE(f.app->changed.pending());
    for (int i = 0; i < 100; ++i) hooks.notify_changed();
    EXPECT_TRUE(f.app->changed.pending());
}

// Two starts that overlap: whichever way they interleave, exactly one network
// runs afterwards and the other has been stopped in full (node and adapter).
TEST(StartNetwork, OverlappingStartsLeaveOneNetworkAndStopTheOtherFully) {
    Fixture f;
    std::vector<std::shared_ptr<testing::FakeNode>> nodes;
    boost::asio::io_context io;
    // The coroutine reads its captures through the lambda object, so start has to stay a named
    // local that outlives io.run().
    auto start = [&]() -> boost::asio::awaitable<void> {
        auto r = co_await start_network(f.app, Role::Host, std::nullopt, std::string("x"));
        EXPECT_TRUE(r);
        nodes.push_back(f.factory->last_node);
    };
    auto a = boost::asio::co_spawn(io, start(), boost::asio::use_future);
    auto b = boost::asio::co_spawn(io, start(), boost::asio::use_future);
    io.run();
    // run() has returned, so get() does not block; it rethrows an exception that escaped the
    // coroutine.
    a.get();
    b.get();
    auto count = [&](std::string_view e) { return std::count(f.journal->events.begin(), f.journal->events.end(), e); };
    // Either start may win, so the checks count events and ignore their order: two created and one
    // closed leaves one.
    EXPECT_EQ(count("adapter created"), 2);
    EXPECT_EQ(count("node started"), 2);
    EXPECT_EQ(count("node stopped"), 1);
    EXPECT_EQ(count("adapter closed"), 1);
    ASSERT_TRUE(f.app->session && f.app->running);
    // Catches a mix in which the session belongs to one start and the running parts to the other.
    EXPECT_EQ(f.app->session->node, f.app->running->node);
    EXPECT_EQ(f.app->config.networks.size(), 1u);
}

TEST(StartNetwork, LeaveWhileNothingRunsStillWakesTheStateTask) {
    Fixture f;
    testing::run(stop_node(f.app));
    EXPECT_TRUE(f.app->changed.pending());
    EXPECT_FALSE(f.app->session);
}

}  // namespace
}  // namespace quorvel
