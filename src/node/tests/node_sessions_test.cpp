// Whole nodes (a host and members) against each other over in-memory links.

#include "src/lang/lang.hpp"
#include "src/node/control_io.hpp"
#include "src/node/mesh_node.hpp"
#include "src/node/subnet.hpp"
#include "src/node/tests/fake_link.hpp"

#include "rt/timeout.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace quorvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// ASSERT_TRUE for coroutine bodies.
#define CO_ASSERT(cond)                          \
    if (!(cond)) {                               \
        ADD_FAILURE() << "failed: " #cond;       \
        co_return;                               \
    }
using testing::Bytes;
using testing::FakeDevice;
using testing::FakeNet;

// Limits and pauses are cut far below the 3 s default of run_until, so one wait covers several
// rounds of dialing, waiting and retrying. Tests that check that something does not happen count
// in these values: 200 ms without a second dial is four retry_pause periods.
NodeTimings fast_timings() {
    NodeTimings t;
    t.tick = 50ms;
    t.online_wait = 50ms;
    t.first_stream = 300ms;
    t.reject_linger = 20ms;
    t.dial_limit = 500ms;
    t.reply_limit = 300ms;
    t.retry_pause = 50ms;
    t.mesh_retry = 50ms;
    t.mesh_accept_poll = 10ms;
    t.mesh_accept_checks = 5;
    return t;
}

// An IPv4/UDP packet of `size` bytes to `dst` port `port`.
Bytes udp_packet(wire::Ipv4 src, wire::Ipv4 dst, std::uint16_t port, std::size_t size = 64) {
    // `size` must be at least 24, because the port is written to bytes 22 and 23. Fields not set
    // below, such as the total length and the checksums, keep the 0xab fill.
    Bytes p(size, 0xab);
    // Version 4 with a header of 5 words, which is 20 bytes, so the UDP header starts at byte 20
    // and its destination port at byte 22.
    p[0] = 0x45;
    // Protocol number 17 is UDP.
    p[9] = 17;
    auto s = src.to_bytes();
    auto d = dst.to_bytes();
    // The IPv4 header holds the source address at bytes 12 to 15 and the destination at 16 to 19.
    std::copy(s.begin(), s.end(), p.begin() + 12);
    std::copy(d.begin(), d.end(), p.begin() + 16);
    // Network byte order, high byte first: port 27015 is 0x6987 and gives 0x69, 0x87, while port
    // 137 gives 0, 137.
    p[22] = static_cast<std::uint8_t>(port >> 8);
    p[23] = static_cast<std::uint8_t>(port);
    return p;
}

// Keeps hold of what was passed to the node, so a test can inspect the device or close the
// endpoint from outside. FakeNet stores its endpoints as weak_ptr, so `endpoint` also keeps this
// one reachable for dials.
struct TestNode {
    zevo::SecretKey key;
    std::shared_ptr<testing::FakeEndpoint> endpoint;
    std::shared_ptr<FakeDevice> device;
    std::shared_ptr<MeshNode> node;
};

// Runs all nodes on one io_context that moves only while the test thread drives it through
// run_until, run or run_for. Between those calls no coroutine on ctx_ advances, so a test can
// change settings or inspect results at a fixed point.
class NodeFixture : public ::testing::Test {
protected:
    // Nodes are stopped while ctx_ and net_ still exist; the extra 50 ms then lets detached
    // coroutines finish before the members are destroyed. stop() also reaches nodes that a test
    // already stopped or never started, so it has to cope with both.
    void TearDown() override {
        for (auto& n : nodes_) run([&]() -> asio::awaitable<void> { co_await n->node->stop(); });
        // An io_context that ran out of work stays stopped, and run_for would return at once
        // without this restart.
        if (ctx_.stopped()) ctx_.restart();
        ctx_.run_for(50ms);
        // The language setting outlives a single test, and other tests compare German texts.
        set_english(false);
    }

    // Keys sorted so that members_[0] has the smaller id.
    std::vector<zevo::SecretKey> keys(std::size_t n) {
        std::vector<zevo::SecretKey> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(zevo::SecretKey::generate());
        // Same order as the ids compared by the nodes: the smaller id is the side that dials a
        // mesh link, so tests can tell in advance who dials.
        std::sort(out.begin(), out.end(),
                  [](const auto& a, const auto& b) { return a.public_key().as_bytes() < b.public_key().as_bytes(); });
        return out;
    }

    // Builds a node but does not start it, so a test can still prepare the device or check the
    // initial status. The returned reference stays valid when more nodes are added, since nodes_
    // holds unique_ptrs and its growth moves only the pointers.
    TestNode& add(Role role, zevo::SecretKey key, const zevo::PublicKey& host_id, std::vector<KnownMember> remembered = {},
                  std::string name = "Ann") {
        auto t = std::make_unique<TestNode>(TestNode{key, net_.endpoint(key), std::make_shared<FakeDevice>(), nullptr});
        NodeConfig config{
            .role = role,
            .own_name = std::move(name),
            .host_id = host_id,
            .network_name = "LAN",
            .my_ip = std::nullopt,
            .remembered = std::move(remembered),
            .hooks = nullptr,
            .timings = fast_timings(),
        };
        t->node = std::make_shared<MeshNode>(config, t->endpoint, t->device, ctx_.get_executor(), pool_);
        nodes_.push_back(std::move(t));
        return *nodes_.back();
    }
    TestNode& start(TestNode& n) {
        n.node->start_tasks();
        return n;
    }

    // Drives ctx_ in 5 ms slices and tests `done` between them, so the condition is not evaluated
    // in the middle of a handler on ctx_. A timeout returns false without recording a failure;
    // callers wrap the call in ASSERT_TRUE.
    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (done()) return true;
            if (ctx_.stopped()) ctx_.restart();
            ctx_.run_for(5ms);
        }
        // One last look, because the condition may have come true in the final slice.
        return done();
    }
    // Runs one coroutine body to its end. `f` lives in the frame of
    // run_and_flag, so the lambda's captures stay valid while it runs.
    template <class F>
    static asio::awaitable<void> run_and_flag(F f, bool* finished) {
        // The flag is set only when f() returns. An exception is swallowed by asio::detached, so
        // it shows up as run() failing at its 5 s limit. A CO_ASSERT that fails returns normally,
        // so run() goes on and only the recorded failure marks the test.
        co_await f();
        *finished = true;
    }
    template <class F>
    void run(F f) {
        bool finished = false;
        asio::co_spawn(ctx_, run_and_flag(std::move(f), &finished), asio::detached);
        // ASSERT_TRUE leaves only run() itself; the calling test body continues after a timeout.
        ASSERT_TRUE(run_until([&] { return finished; }, 5s));
    }

    static std::optional<wire::Ipv4> my_ip(MeshNode& n) { return n.view().my_ip; }
    // Wants exactly `count` peers online, not at least that many. A node's view lists the others
    // and not itself, so in a network of three each node expects 2.
    static bool online_peers(MeshNode& n, std::size_t count) {
        auto v = n.view();
        return std::count_if(v.peers.begin(), v.peers.end(), [](auto& p) { return p.online; }) == long(count);
    }

    // Declaration order matters: members are destroyed in reverse, so the nodes go first, then the
    // net that the endpoints refer to, then the pool and the context whose executor the nodes use.
    asio::io_context ctx_;
    std::shared_ptr<asio::thread_pool> pool_ = std::make_shared<asio::thread_pool>(1);
    FakeNet net_;
    std::vector<std::unique_ptr<TestNode>> nodes_;
};

// host H, members A < B (bytewise ids); all three joined.
class ThreeNodes : public NodeFixture {
protected:
    // The host takes the largest id and A the smallest, so between the members A is the dialing
    // side. The nodes are started here, but their coroutines on ctx_ wait until the test body
    // first drives it, which leaves time to block a pair of ids.
    void SetUp() override {
        auto k = keys(3);
        host_ = &start(add(Role::Host, k[2], k[2].public_key(), {}, "Host"));
        a_ = &start(add(Role::Member, k[0], k[2].public_key(), {}, "A"));
        b_ = &start(add(Role::Member, k[1], k[2].public_key(), {}, "B"));
    }
    // Joined means more than an Online status: each node must also see both others online, so the
    // peer lists have already gone round.
    bool all_joined() {
        return host_->node->status().first == NodeStatus::Online && a_->node->status().first == NodeStatus::Online &&
               b_->node->status().first == NodeStatus::Online && online_peers(*host_->node, 2) &&
               online_peers(*a_->node, 2) && online_peers(*b_->node, 2);
    }
    // Asks both ends, because each node records the link in its own table and one may know of it
    // before the other. A peer missing from the table counts as not linked.
    bool mesh_linked() {
        auto has_link = [](MeshNode& n, const zevo::PublicKey& id) {
            for (auto& p : n.view().peers)
                if (p.id == id) return p.has_link;
            return false;
        };
        return has_link(*a_->node, b_->key.public_key()) && has_link(*b_->node, a_->key.public_key());
    }
    // These point into the TestNodes owned by nodes_ and stay valid until the fixture is gone.
    TestNode* host_;
    TestNode* a_;
    TestNode* b_;
};

TEST_F(ThreeNodes, MembersJoinGetDistinctAddressesAndLinkDirectly) {
    ASSERT_TRUE(run_until([&] { return all_joined() && mesh_linked(); }));
    EXPECT_EQ(host_->node->status().second, "Bereit – Freunde können jetzt beitreten");
    EXPECT_EQ(a_->node->status().second, "Verbunden");
    auto ia = my_ip(*a_->node), ib = my_ip(*b_->node);
    ASSERT_TRUE(ia && ib);
    EXPECT_NE(*ia, *ib);
    EXPECT_TRUE(is_member_address(*ia) && is_member_address(*ib));
    // Comparing the whole vector also proves that the address was set exactly once, not again with
    // each peer list.
    EXPECT_EQ(host_->device->set_ips, std::vector<wire::Ipv4>{HOST_IP});
    EXPECT_EQ(a_->device->set_ips, std::vector<wire::Ipv4>{*ia});
    // Only the smaller id dialed a mesh link.
    std::size_t mesh = 0;
    for (auto& l : net_.links) {
        std::lock_guard lock(l->mutex);
        if (l->alpn == MESH_ALPN) ++mesh;
    }
    // net_.links keeps closed links too, so a second dial from B would make this 2 even if one of
    // the two had been dropped at once.
    EXPECT_EQ(mesh, 1u);
    // The member's table names the host, with its row's name.
    auto view = a_->node->view();
    auto host_row = std::find_if(view.peers.begin(), view.peers.end(), [](auto& p) { return p.is_host; });
    ASSERT_NE(host_row, view.peers.end());
    EXPECT_EQ(host_row->name, "Host");
    EXPECT_EQ(host_row->ip, HOST_IP);
}

// A sends six packets. B must get four: ports 5000, 27015, 4000 and the big one. The host must get
// three: ports 27015, 4000 and 7000. The one to port 137 reaches nobody.
TEST_F(ThreeNodes, PacketsReachTheirTargetsWholeAndNotBeyond) {
    ASSERT_TRUE(run_until([&] { return all_joined() && mesh_linked(); }));
    const auto ia = *my_ip(*a_->node), ib = *my_ip(*b_->node);

    a_->node->route_from_adapter(udp_packet(ia, ib, 5000));
    a_->node->route_from_adapter(udp_packet(ia, SUBNET_BROADCAST, 27015));
    a_->node->route_from_adapter(udp_packet(ia, SUBNET_BROADCAST, 137));
    a_->node->route_from_adapter(udp_packet(ia, wire::Ipv4(wire::Ipv4::bytes_type{239, 1, 2, 3}), 4000));
    // At 3000 bytes it cannot travel as one datagram, yet it must arrive as one packet with the
    // same bytes.
    const Bytes big = udp_packet(ia, ib, 6000, 3000);  // above the 1200-byte datagram limit
    a_->node->route_from_adapter(big);
    a_->node->route_from_adapter(udp_packet(ia, HOST_IP, 7000));

    ASSERT_TRUE(run_until([&] { return b_->device->packets().size() >= 4 && host_->device->packets().size() >= 3; }));
    // The wait above ends as soon as enough packets are there; this pause gives surplus or
    // duplicate ones time to arrive before the exact counts are checked.
    ctx_.run_for(50ms);
    auto at_b = b_->device->packets();
    auto at_host = host_->device->packets();
    EXPECT_EQ(at_b.size(), 4u);     // unicast, broadcast, multicast, the big one
    EXPECT_EQ(at_host.size(), 3u);  // broadcast, multicast, its own unicast
    EXPECT_NE(std::find(at_b.begin(), at_b.end(), big), at_b.end());
    for (auto& p : at_b) EXPECT_FALSE(p[23] == 137 && p[22] == 0) << "port 137 must not be carried";
}

// A's direct dial to B fails for the whole test, so both packets have to be relayed by the host,
// the small one and the one above the datagram limit.
TEST_F(ThreeNodes, WithoutAMeshLinkTrafficGoesThroughTheHost) {
    {
        std::lock_guard lock(net_.mutex);
        // Has to happen before ctx_ is first driven, or A could already have linked to B. One
        // order of the pair is enough, since a block counts for both.
        net_.blocked.insert({a_->key.public_key(), b_->key.public_key()});
    }
    ASSERT_TRUE(run_until([&] { return all_joined(); }));
    // Two mesh_retry periods of 50 ms, so the missing link means that dialing failed and not that
    // it had yet to begin.
    ctx_.run_for(100ms);
    ASSERT_FALSE(mesh_linked());
    const auto ia = *my_ip(*a_->node), ib = *my_ip(*b_->node);
    const Bytes big = udp_packet(ia, ib, 6000, 3000);
    a_->node->route_from_adapter(udp_packet(ia, ib, 5000));
    a_->node->route_from_adapter(big);
    ASSERT_TRUE(run_until([&] { return b_->device->packets().size() >= 2; }));
    // Index 1 checks the order as well: the big packet was sent second and must not overtake the
    // small one.
    EXPECT_EQ(b_->device->packets()[1], big);
    EXPECT_TRUE(host_->device->packets().empty());  // forwarded, not delivered
}

TEST_F(ThreeNodes, StopClosesEveryLinkWithByeAndTheOthersSeeTheMemberOffline) {
    ASSERT_TRUE(run_until([&] { return all_joined() && mesh_linked(); }));
    run([&]() -> asio::awaitable<void> { co_await b_->node->stop(); });
    const auto b = b_->key.public_key().as_bytes();
    int closed_links_of_b = 0;
    for (auto& l : net_.links) {
        std::lock_guard lock(l->mutex);
        // Skips the link between A and the host, which has to survive B's stop.
        if (l->ends[0] != b && l->ends[1] != b) continue;
        EXPECT_TRUE(l->closed);
        EXPECT_EQ(l->close_reason, "bye");
        ++closed_links_of_b;
    }
    // B has at least its control link to the host and its mesh link to A. Without this check the
    // loop would also pass if it had found no link of B at all.
    EXPECT_GE(closed_links_of_b, 2);
    // The host still sees A, and A still sees the host, so each counts one peer online.
    ASSERT_TRUE(run_until([&] { return online_peers(*host_->node, 1) && online_peers(*a_->node, 1); }));
    // The address stays reserved for the member that left.
    auto v = host_->node->view();
    EXPECT_EQ(v.peers.size(), 2u);
}

// Hands A crafted peer lists directly, as if the host had sent them. Each case needs a live mesh
// link at its start, so the loop first waits until the host's real list and a new dial have
// restored it.
TEST_F(ThreeNodes, APeerListThatDropsOrSilencesAMemberClosesItsLink) {
    ASSERT_TRUE(run_until([&] { return all_joined() && mesh_linked(); }));
    auto mesh_core = [&]() -> std::shared_ptr<testing::LinkCore> {
        for (auto& l : net_.links) {
            std::lock_guard lock(l->mutex);
            // Links closed by an earlier case stay in net_.links, so the open one has to be
            // picked.
            if (l->alpn == MESH_ALPN && !l->closed) return l;
        }
        return nullptr;
    };
    const auto host_row =
        wire::PeerInfo{host_->key.public_key().to_string(), "Host", HOST_IP, true, true, 0};
    const auto b_row = [&](bool online) {
        return wire::PeerInfo{b_->key.public_key().to_string(), "B", *my_ip(*b_->node), online, false, 1};
    };
    struct Case {
        const char* name;
        wire::Peers list;
        const char* reason;
        std::size_t entries_left;
    };
    const std::array<Case, 2> cases{{
        {"offline row", wire::Peers{{b_row(false), host_row}}, "offline", 2},
        {"row gone", wire::Peers{{host_row}}, "removed", 1},
    }};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(run_until([&] { return mesh_linked() && mesh_core() != nullptr; }));
        auto core = mesh_core();
        // The checks follow without driving ctx_, so the link must be closed by the time
        // handle_peers returns, and no list from the real host can come in between.
        a_->node->handle_peers(c.list);  // the host's next list brings B back
        // Taken only after handle_peers, because closing the link changes fields guarded by this
        // same non-recursive mutex.
        std::lock_guard lock(core->mutex);
        EXPECT_TRUE(core->closed);
        EXPECT_EQ(core->close_reason, c.reason);
        EXPECT_EQ(a_->node->view().peers.size(), c.entries_left);
    }
}

// A raw member speaking the control protocol by hand.
struct RawMember {
    // Link and stream are kept together so that a test can hold the session open after the
    // coroutine that dialed has ended.
    std::shared_ptr<Link> link;
    std::unique_ptr<ControlStream> io;
};

class HostOnly : public NodeFixture {
protected:
    // The host is added but not started. Most tests start it themselves; those that need
    // remembered members build a second host and leave this one idle.
    void SetUp() override {
        auto k = keys(1);
        host_ = &add(Role::Host, k[0], k[0].public_key());
    }
    // Dials and opens the control stream but sends nothing; the Hello is up to the caller. `key`
    // is a reference, so await the call in the same expression that creates a temporary key, or
    // the key is gone when the coroutine resumes.
    asio::awaitable<RawMember> dial(const zevo::SecretKey& key) {
        auto ep = net_.endpoint(key);
        // FakeNet holds only a weak_ptr, so the dialing endpoint needs an owner here.
        raw_endpoints_.push_back(ep);
        auto link = co_await ep->connect(host_->key.public_key(), CTRL_ALPN);
        EXPECT_TRUE(link);
        auto io = co_await (*link)->open_bi();
        co_return RawMember{*link, std::move(*io)};
    }
    TestNode* host_;
    std::vector<std::shared_ptr<testing::FakeEndpoint>> raw_endpoints_;
    std::vector<RawMember> keep_;
    std::shared_ptr<Link> link_keep_;
};

// The host may hold at most one waiting peer list for a member that does not read. A newer list
// replaces the waiting one instead of queueing behind it.
TEST_F(HostOnly, AMemberThatStopsReadingCostsTheHostOnePeerList) {
    start(*host_);
    RawMember m;
    run([&]() -> asio::awaitable<void> {
        auto ep = net_.endpoint(zevo::SecretKey::generate());
        raw_endpoints_.push_back(ep);
        auto link = co_await ep->connect(host_->key.public_key(), CTRL_ALPN);
        CO_ASSERT(link);
        {
            auto& core = *std::dynamic_pointer_cast<testing::FakeLink>(*link)->core();
            std::lock_guard lock(core.mutex);
            // Applies only to streams opened afterwards, so it must come before open_bi. The
            // host's write of a list then blocks until the member reads.
            core.stream_window = 64;  // less than one peer list
        }
        auto io = co_await (*link)->open_bi();
        CO_ASSERT(io);
        const wire::Msg hello = wire::Hello{1, "Slow", std::nullopt};
        EXPECT_TRUE(co_await write_control(**io, hello));
        auto welcome = co_await read_control(**io);
        CO_ASSERT(welcome && std::holds_alternative<wire::Welcome>(*welcome));
        // Moved out of the coroutine so the stream stays open, unread, during the ticks below.
        m = RawMember{*link, std::move(*io)};
    });
    ASSERT_TRUE(m.io);
    // The member reads nothing more while thirty seconds of one-second ticks pass (the ticks call this).
    for (int second = 0; second < 30; ++second) {
        host_->node->broadcast_peers();
        ctx_.run_for(5ms);
        // A queue that kept every list would grow by about one per round, towards 30 at the end.
        EXPECT_LE(host_->node->queued_peer_lists(), 1u) << "after " << second + 1 << " ticks";
    }
    // Reading again gets a whole list first and then the newest; the queue runs empty.
    run([&]() -> asio::awaitable<void> {
        // The first read drains the list whose write was stuck on the full window; the second gets
        // the one that was waiting behind it.
        for (int i = 0; i < 2; ++i) {
            auto peers = co_await read_control(*m.io);
            CO_ASSERT(peers && std::holds_alternative<wire::Peers>(*peers));
        }
    });
    EXPECT_TRUE(run_until([&] { return host_->node->queued_peer_lists() == 0; }));
    keep_.push_back(std::move(m));
}

TEST_F(HostOnly, ADifferentVersionIsRejectedWithTheFixedText) {
    start(*host_);
    run([&]() -> asio::awaitable<void> {
        auto m = co_await dial(zevo::SecretKey::generate());
        // The other Hellos here carry version 1; 2 stands for a peer that speaks a different
        // version.
        const wire::Msg hello = wire::Hello{2, "X", std::nullopt};
        EXPECT_TRUE(co_await write_control(*m.io, hello));
        auto reply = co_await read_control(*m.io);
        CO_ASSERT(reply);
        EXPECT_EQ(*reply, wire::Msg(wire::Reject{"Unterschiedliche Quorvel-Versionen. Bitte beide die neueste Version verwenden."}));
    });
    // The refusal comes before admission: no row is created and no address is reserved.
    EXPECT_TRUE(host_->node->view().peers.empty());
}

TEST_F(HostOnly, ConcurrentJoinsWithTheSameWishGetDifferentAddresses) {
    start(*host_);
    const auto wish = member_address(9);
    std::vector<wire::Ipv4> given;
    // The captures live in this closure and not in the coroutine frames, so `join` must stay in
    // scope until both coroutines are done. The run_until below sees to that.
    auto join = [&]() -> asio::awaitable<void> {
        auto m = co_await dial(zevo::SecretKey::generate());
        const wire::Msg hello = wire::Hello{1, "M", wish};
        EXPECT_TRUE(co_await write_control(*m.io, hello));
        auto reply = co_await read_control(*m.io);
        if (reply)
            if (auto* w = std::get_if<wire::Welcome>(&*reply)) given.push_back(w->your_ip);
        // Both sessions must stay open, or the later check for two online members could fail.
        keep_.push_back(std::move(m));
    };
    // Both joins share ctx_ and can interleave at each co_await, so the host may handle the second
    // Hello before the first member is fully admitted.
    asio::co_spawn(ctx_, join(), asio::detached);
    asio::co_spawn(ctx_, join(), asio::detached);
    ASSERT_TRUE(run_until([&] { return given.size() == 2; }));
    EXPECT_NE(given[0], given[1]);
    // Together with the check above, exactly one of them gets the wished address and the other
    // gets a free one.
    EXPECT_TRUE(given[0] == wish || given[1] == wish);
    ASSERT_TRUE(run_until([&] { return online_peers(*host_->node, 2); }));
}

// The same key joins twice while the first session is still open. The host must give the same
// address again, close the older link and leave the member online.
TEST_F(HostOnly, AReconnectReplacesTheOldSessionAndKeepsTheMemberOnline) {
    start(*host_);
    const auto key = zevo::SecretKey::generate();
    std::vector<wire::Ipv4> given;
    std::vector<RawMember> sessions;
    for (int round = 0; round < 2; ++round) {
        run([&]() -> asio::awaitable<void> {
            auto m = co_await dial(key);
            const wire::Msg hello = wire::Hello{1, "M", std::nullopt};
            EXPECT_TRUE(co_await write_control(*m.io, hello));
            auto reply = co_await read_control(*m.io);
            CO_ASSERT(reply && std::holds_alternative<wire::Welcome>(*reply));
            given.push_back(std::get<wire::Welcome>(*reply).your_ip);
            // Keeps the first session alive on the member's side, so it is the host that ends it.
            sessions.push_back(std::move(m));
        });
    }
    ASSERT_EQ(given.size(), 2u);
    EXPECT_EQ(given[0], given[1]);
    auto first = static_cast<testing::FakeLink&>(*sessions[0].link).core();
    ASSERT_TRUE(run_until([&] {
        std::lock_guard lock(first->mutex);
        return first->closed;
    }));
    {
        std::lock_guard lock(first->mutex);
        EXPECT_EQ(first->close_reason, "replaced");
    }
    // Time for the old session to finish its cleanup in the host, which must not mark the member
    // offline now that a newer session serves it.
    ctx_.run_for(50ms);
    EXPECT_TRUE(online_peers(*host_->node, 1));
}

// A host takes control connections only, so a dial with the mesh protocol is accepted at link
// level and then closed with code 1.
TEST_F(HostOnly, AnotherProtocolIsClosedAsUnexpected) {
    start(*host_);
    std::shared_ptr<testing::LinkCore> core;
    run([&]() -> asio::awaitable<void> {
        auto ep = net_.endpoint(zevo::SecretKey::generate());
        raw_endpoints_.push_back(ep);
        auto link = co_await ep->connect(host_->key.public_key(), MESH_ALPN);
        CO_ASSERT(link);
        core = static_cast<testing::FakeLink&>(**link).core();
        link_keep_ = *link;
    });
    ASSERT_TRUE(run_until([&] {
        std::lock_guard lock(core->mutex);
        return core->closed;
    }));
    std::lock_guard lock(core->mutex);
    EXPECT_EQ(core->close_code, 1u);
    EXPECT_EQ(core->close_reason, "unexpected");
}

TEST_F(HostOnly, AFullNetworkEndsTheSessionWithoutAnswer) {
    std::vector<KnownMember> remembered;
    // The last bytes 2 to 254 give 253 addresses, the whole member range, so none is left for a
    // newcomer. Remembered members occupy theirs even while offline.
    for (int last = 2; last <= 254; ++last)
        remembered.push_back(KnownMember{zevo::SecretKey::generate().public_key().to_string(), "old",
                                         member_address(static_cast<std::uint8_t>(last))});
    auto k = keys(1);
    auto& full = start(add(Role::Host, k[0], k[0].public_key(), remembered));
    EXPECT_EQ(full.node->view().peers.size(), 253u);
    run([&]() -> asio::awaitable<void> {
        auto ep = net_.endpoint(zevo::SecretKey::generate());
        auto link = co_await ep->connect(full.key.public_key(), CTRL_ALPN);
        auto io = co_await (*link)->open_bi();
        const wire::Msg hello = wire::Hello{1, "late", std::nullopt};
        EXPECT_TRUE(co_await write_control(**io, hello));
        auto reply = co_await rt::with_timeout(300ms, read_control(**io));
        // Passes on a timeout as well as on an ended stream; only a decoded message counts as an
        // answer.
        EXPECT_FALSE(reply && *reply) << "no message may come";
    });
    // The latecomer leaves no row behind, and none of the remembered members became online through
    // it.
    EXPECT_EQ(full.node->view().peers.size(), 253u);
    EXPECT_FALSE(online_peers(*full.node, 1));
}

// Of the three entries only the first is usable: the second has an id that does not parse, the
// third claims the host's address. A bad entry is dropped alone and does not spoil the rest.
TEST_F(HostOnly, RememberedMembersKeepTheirAddressesAndBadOnesAreSkipped) {
    auto k = keys(2);
    std::vector<KnownMember> remembered{
        {k[1].public_key().to_string(), "Ben", member_address(7)},
        {"not an id", "x", member_address(8)},
        {zevo::SecretKey::generate().public_key().to_string(), "y", HOST_IP},
    };
    auto& h = start(add(Role::Host, k[0], k[0].public_key(), remembered));
    ASSERT_EQ(h.node->view().peers.size(), 1u);
    run([&]() -> asio::awaitable<void> {
        auto ep = net_.endpoint(k[1]);
        auto link = co_await ep->connect(h.key.public_key(), CTRL_ALPN);
        auto io = co_await (*link)->open_bi();
        // The wish for 30 loses to the remembered 7, and the name loses its spaces and its control
        // character, which leaves "Ben".
        const wire::Msg hello = wire::Hello{1, " Ben\x01 ", member_address(30)};
        EXPECT_TRUE(co_await write_control(**io, hello));
        auto reply = co_await read_control(**io);
        CO_ASSERT(reply);
        auto* w = std::get_if<wire::Welcome>(&*reply);
        CO_ASSERT(w);
        EXPECT_EQ(w->your_ip, member_address(7));
        auto peers = co_await read_control(**io);
        CO_ASSERT(peers);
        auto* list = std::get_if<wire::Peers>(&*peers);
        CO_ASSERT(list);
        // The list contains the receiver's own row too, with the host's row last.
        CO_ASSERT(list->list.size() == 2u);
        EXPECT_EQ(list->list[0].name, "Ben");
        // The 7 is the round-trip time that FakeLink::selected_path reports.
        EXPECT_EQ(list->list[0].host_rtt_ms, 7u);
        // "Ann" is the default name in add(), here the host's own.
        EXPECT_EQ(list->list.back(), (wire::PeerInfo{h.key.public_key().to_string(), "Ann", HOST_IP, true, true, 0}));
        link_keep_ = *link;
    });
}

// A raw host answering the member's Hello with a chosen message.
class RawHost : public NodeFixture {
protected:
    // Creates a fresh host id and a fresh member on each call, so one test can run several rounds
    // side by side without reusing state. The host endpoint exists before the member starts, so
    // its first dial finds a target.
    void answer_with(wire::Msg reply) {
        host_key_ = zevo::SecretKey::generate();
        host_ep_ = net_.endpoint(host_key_);
        asio::co_spawn(ctx_, serve(reply), asio::detached);
        member_ = &start(add(Role::Member, zevo::SecretKey::generate(), host_key_.public_key()));
    }
    asio::awaitable<void> serve(wire::Msg reply) {
        // A copy of its own, because host_ep_ is replaced by the next answer_with while this
        // coroutine may still run.
        auto ep = host_ep_;
        for (;;) {
            auto in = co_await ep->accept();
            // Closing the endpoint ends the accept loop this way.
            if (!in) co_return;
            auto link = co_await (*in)->complete();
            // Counted once the link is complete and before any stream, so dials_ also includes
            // attempts that got no answer.
            ++dials_;
            auto io = co_await (*link)->accept_bi();
            if (!io) continue;
            (void)co_await read_control(**io);
            (void)co_await write_control(**io, reply);
            // Link and stream are kept, so the raw host does not hang up and what follows is the
            // member's decision.
            held_.push_back(*link);
            streams_.push_back(std::move(*io));
        }
    }
    zevo::SecretKey host_key_ = zevo::SecretKey::generate();
    std::shared_ptr<testing::FakeEndpoint> host_ep_;
    TestNode* member_ = nullptr;
    int dials_ = 0;
    std::vector<std::shared_ptr<Link>> held_;
    std::vector<std::unique_ptr<ControlStream>> streams_;
};

TEST_F(RawHost, RejectShowsTheReasonAndStopsTrying) {
    answer_with(wire::Reject{"Nein danke"});
    ASSERT_TRUE(run_until([&] { return member_->node->status().first == NodeStatus::Rejected; }));
    EXPECT_EQ(member_->node->status().second, "Nein danke");
    // Four retry_pause periods; a member that still tried would have dialed again by then.
    ctx_.run_for(200ms);
    EXPECT_EQ(dials_, 1);
}

TEST_F(RawHost, WelcomeOutsideTheMemberRangeIsAnUnexpectedAnswer) {
    // The host's own address, a last byte just above the highest member address, and an address
    // from a foreign subnet.
    const std::array<wire::Ipv4, 3> bad{HOST_IP, member_address(255), wire::Ipv4(wire::Ipv4::bytes_type{192, 168, 0, 2})};
    for (const auto& ip : bad) {
        SCOPED_TRACE(ip.to_string());
        answer_with(wire::Welcome{"LAN", ip});
        // A second dial shows that the first Welcome was handled and discarded, and that the
        // member keeps trying, unlike after a Reject.
        ASSERT_TRUE(run_until([&] { return dials_ >= 2; }));
        EXPECT_EQ(member_->node->status(),
                  std::make_pair(NodeStatus::Waiting, std::string("Warte auf den Host … (ist sein Quorvel gestartet?)")));
        EXPECT_EQ(member_->node->view().my_ip, std::nullopt);
        EXPECT_TRUE(member_->device->set_ips.empty());
        run([&]() -> asio::awaitable<void> {
            // This member and its raw host must be finished before the next round, or their late
            // dials would count towards the new dials_.
            co_await member_->node->stop();
            co_await host_ep_->close();
        });
        dials_ = 0;
    }
}

TEST_F(RawHost, APeerListWithABadAddressChangesNothingAndNamesAreCleaned) {
    answer_with(wire::Welcome{"LAN", member_address(4)});
    ASSERT_TRUE(run_until([&] { return member_->node->status().first == NodeStatus::Online; }));
    const auto other = zevo::SecretKey::generate().public_key().to_string();
    const auto host_row = wire::PeerInfo{host_key_.public_key().to_string(), "H", HOST_IP, true, true, 0};
    // One bad row voids the whole list: here a member with last byte 1, in the next call a host
    // row with an address other than HOST_IP. The valid rows beside them are ignored as well.
    member_->node->handle_peers(wire::Peers{{wire::PeerInfo{other, "Eve", member_address(1), true, false, 3}, host_row}});
    member_->node->handle_peers(
        wire::Peers{{wire::PeerInfo{other, "Eve", member_address(5), true, false, 3},
                     wire::PeerInfo{host_key_.public_key().to_string(), "H", member_address(9), true, true, 0}}});
    auto v = member_->node->view();
    ASSERT_EQ(v.peers.size(), 1u);  // only the host's entry from the Welcome
    // Still empty, so the name "H" from the two refused lists was not taken over.
    EXPECT_EQ(v.peers[0].name, "");

    member_->node->handle_peers(
        wire::Peers{{wire::PeerInfo{other, "\tEve\x7f", member_address(5), false, false, 3}, host_row}});
    v = member_->node->view();
    ASSERT_EQ(v.peers.size(), 2u);
    for (auto& p : v.peers) EXPECT_EQ(p.name, p.is_host ? "H" : "Eve");
}

// Tries two ids: one that is in no list, and the host's own. The host is a known peer but not a
// mesh partner, so it is turned away in the same way.
TEST_F(RawHost, AMeshDialFromAStrangerIsClosedAsUnknown) {
    answer_with(wire::Welcome{"LAN", member_address(4)});
    ASSERT_TRUE(run_until([&] { return member_->node->status().first == NodeStatus::Online; }));
    std::shared_ptr<testing::LinkCore> core;
    std::shared_ptr<Link> keep;
    std::vector<std::shared_ptr<testing::FakeEndpoint>> eps;
    for (const auto& key : {zevo::SecretKey::generate(), host_key_}) {
        run([&]() -> asio::awaitable<void> {
            // The host's key uses the endpoint that is already running in place of a new one for
            // the same id.
            auto ep = key.public_key() == host_key_.public_key() ? host_ep_ : net_.endpoint(key);
            eps.push_back(ep);
            auto link = co_await ep->connect(member_->key.public_key(), MESH_ALPN);
            CO_ASSERT(link);
            core = static_cast<testing::FakeLink&>(**link).core();
            keep = *link;
        });
        ASSERT_TRUE(run_until([&] {
            std::lock_guard lock(core->mutex);
            return core->closed;
        }));
        std::lock_guard lock(core->mutex);
        EXPECT_EQ(core->close_code, 1u);
        EXPECT_EQ(core->close_reason, "unknown");
    }
}

// A status text is fixed in the language that is active when the status is set, so switching the
// language later does not translate it.
TEST_F(NodeFixture, StatusTextsKeepTheirLanguageAndAdapterFailureBreaksTheNetwork) {
    auto k = keys(1);
    auto& h = add(Role::Host, k[0], k[0].public_key());
    EXPECT_EQ(h.node->status(), std::make_pair(NodeStatus::Starting, std::string("Wird gestartet …")));
    set_english(true);
    h.node->adapter_failed("receive failed");
    auto [code, text] = h.node->status();
    EXPECT_EQ(code, NodeStatus::Rejected);
    EXPECT_EQ(text, "The network adapter stopped delivering packets – please start the network again");
    set_english(false);
    EXPECT_EQ(h.node->status().second, text);
    const auto before = h.node->change_count();
    h.node->set_status(NodeStatus::Online, "x");
    h.node->set_status(NodeStatus::Online, "x");
    // Setting the same status twice counts as two changes; equal values are not merged.
    EXPECT_EQ(h.node->change_count(), before + 2);
}

TEST_F(NodeFixture, HostWhoseAdapterCannotGetItsAddressStillAdmits) {
    auto k = keys(2);
    auto& h = add(Role::Host, k[1], k[1].public_key());
    // Set before start(), because the host assigns its address once its tasks run.
    h.device->fail_set_ip = true;
    start(h);
    auto& m = start(add(Role::Member, k[0], k[1].public_key()));
    // The host itself shows Rejected, yet it goes on admitting members over the network.
    ASSERT_TRUE(run_until([&] { return m.node->status().first == NodeStatus::Online; }));
    EXPECT_EQ(h.node->status(), std::make_pair(NodeStatus::Rejected,
                                               std::string("Netzwerkkarte konnte nicht eingerichtet werden: ip meldet: kaputt")));
}

TEST_F(NodeFixture, SleepOrStop) {
    auto k = keys(1);
    auto& h = add(Role::Host, k[0], k[0].public_key());
    std::optional<bool> early, waiting;
    asio::co_spawn(ctx_, [&]() -> asio::awaitable<void> { waiting = co_await h.node->sleep_or_stop(10s); }, asio::detached);
    // Long enough for the sleeper to enter its wait, so that stop() has to wake it.
    ctx_.run_for(20ms);
    run([&]() -> asio::awaitable<void> { co_await h.node->stop(); });
    // The 1 s limit is far below the 10 s sleep, so the wait can only have ended through stop().
    ASSERT_TRUE(run_until([&] { return waiting.has_value(); }, 1s));
    EXPECT_FALSE(*waiting);
    // After stop() even a sleep that begins later reports false, so loops built on it end at their
    // next pause.
    run([&]() -> asio::awaitable<void> { early = co_await h.node->sleep_or_stop(1ms); });
    EXPECT_FALSE(*early);
}

TEST(PacketIds, WrapAround) {
    // The counter is per node; exercised through a host with no peers.
    asio::io_context ctx;
    FakeNet net;
    auto key = zevo::SecretKey::generate();
    NodeConfig config{Role::Host, "", key.public_key(), "", std::nullopt, {}, nullptr, {}};
    auto node = std::make_shared<MeshNode>(config, net.endpoint(key),
                                           std::make_shared<FakeDevice>(), ctx.get_executor(),
                                           std::make_shared<asio::thread_pool>(1));
    // Uses up the ids 0 to 65533, so the next three calls give the last two 16-bit values and then
    // 0. The node is never started and ctx never runs, since the counter needs neither.
    for (int i = 0; i < 65534; ++i) node->take_packet_id();
    EXPECT_EQ(node->take_packet_id(), 65534);
    EXPECT_EQ(node->take_packet_id(), 65535);
    EXPECT_EQ(node->take_packet_id(), 0);
}

}  // namespace
}  // namespace quorvel
