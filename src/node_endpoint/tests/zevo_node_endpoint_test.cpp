// Two node endpoints on 127.0.0.1 that find each other through a static
// lookup table: no relays, no lookup service, DNS pointed at loopback.

#include "src/node_endpoint/zevo_node_endpoint.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace quorvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The same `b` gives the same key and id, so endpoints sharing a lookup table in one test need
// different numbers.
zevo::SecretKey key_of(std::uint8_t b) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(b);
    return zevo::SecretKey::from_bytes(seed);
}

std::vector<std::byte> bytes_of(std::string_view s) {
    std::vector<std::byte> out;
    for (char c : s) out.push_back(static_cast<std::byte>(c));
    return out;
}

std::string text_of(std::span<const std::byte> b) {
    std::string out;
    for (auto c : b) out.push_back(static_cast<char>(c));
    return out;
}

// Port 0 lets the system pick a free port, so tests running side by side don't collide. The real
// port is read back with bound_addr after the bind.
const asio::ip::udp::endpoint LOOPBACK{asio::ip::make_address("127.0.0.1"), 0};

// Runs the endpoints' coroutines on two background threads while the test body stays on its own
// thread and blocks in run() for results. Endpoints bound through try_bind are closed when the
// test ends, also when an ASSERT left the body early.
class NodeEndpointTest : public ::testing::Test {
protected:
    NodeEndpointTest() {
        // The threads start in the constructor's body, after the members are initialised, so work_
        // already keeps io_.run() from returning for lack of work.
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // The order matters. Closing needs the threads still running, because run() waits for a
    // coroutine they execute; then the handles go, the guard is released and the context stopped
    // so that the joins can return. A test may have closed an endpoint already, so close() is also
    // called a second time here.
    ~NodeEndpointTest() override {
        // The coroutine returns a dummy 0 because run() keeps its result in a std::optional, which
        // cannot hold void. The handle is a parameter and so is kept in the coroutine's own frame.
        for (auto& ep : endpoints_) run([](std::shared_ptr<NodeEndpoint> e) -> asio::awaitable<int> {
            co_await e->close();
            co_return 0;
        }(ep));
        endpoints_.clear();
        work_.reset();
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    // Starts the coroutine on the background threads and blocks the caller until it ends. Call it
    // from the test's thread: blocking an io_ thread would take away one of the two that have to
    // finish the work.
    template <class T>
    T run(asio::awaitable<T> a, std::chrono::seconds limit = 20s) {
        // Optional, so that T needs no default constructor.
        std::optional<T> out;
        auto body = [](asio::awaitable<T> inner, std::optional<T>& result) -> asio::awaitable<void> {
            result.emplace(co_await std::move(inner));
        };
        auto fut = asio::co_spawn(io_.get_executor(), body(std::move(a), out), asio::use_future);
        // Returning after a timeout is not possible: the coroutine still holds a reference to
        // `out` on this stack frame and could write to it later. Aborting ends the process before
        // that can happen.
        if (fut.wait_for(limit) != std::future_status::ready) {
            ADD_FAILURE() << "coroutine did not finish in time";
            std::abort();
        }
        // Rethrows an exception that escaped the coroutine, and otherwise guarantees that `out`
        // has been filled.
        fut.get();
        return std::move(*out);
    }

    // Registers a successful bind for closing in the destructor. A failed one is returned to the
    // test as it is, so tests can examine the error.
    std::expected<std::shared_ptr<NodeEndpoint>, Error> try_bind(const zevo::SecretKey& key,
                                                                 ZevoEndpointOptions options) {
        auto r = run(bind_zevo_endpoint(key, std::move(options)));
        if (r) endpoints_.push_back(*r);
        return r;
    }

    // Binds on loopback and enters the endpoint's address in the shared table.
    std::shared_ptr<NodeEndpoint> bind(std::uint8_t seed) {
        auto r = try_bind(key_of(seed), ZevoEndpointOptions::closed(table_, {LOOPBACK}));
        if (!r) {
            ADD_FAILURE() << "bind: " << r.error().text();
            return nullptr;
        }
        // Entered after the bind, since the port is unknown before it. Endpoints bound earlier
        // share the same table and find this entry when they dial.
        table_->add(zevo::EndpointAddr((*r)->id(), {zevo::TransportAddr::ip(bound_addr(**r))}));
        return *r;
    }

    // The cast to a reference throws if the endpoint is of another type, and at(0) throws if
    // nothing is bound, so a wrong setup fails here and not later with a bad address.
    static asio::ip::udp::endpoint bound_addr(const NodeEndpoint& ep) {
        return dynamic_cast<const ZevoNodeEndpoint&>(ep).endpoint().bound_sockets().at(0);
    }

    struct Pair {
        std::shared_ptr<Link> dialer;
        std::shared_ptr<Link> acceptor;
    };
    // `from` dials `to` by id alone; `to` accepts and completes.
    Pair connect(NodeEndpoint& from, NodeEndpoint& to, std::string_view alpn = CTRL_ALPN) {
        // The accepting side is started first and runs in the background while the next statement
        // blocks on the dial. Run one after the other on this thread, neither could finish, as
        // each needs the other's half of the handshake.
        auto accepted = asio::co_spawn(
            io_.get_executor(),
            [&to]() -> asio::awaitable<std::expected<std::shared_ptr<Link>, Error>> {
                // Attempts that fail (earlier refused dials) are skipped, as the node's accept loop does.
                for (;;) {
                    auto in = co_await to.accept();
                    if (!in) co_return std::unexpected(Error{"endpoint closed", {}});
                    if (auto link = co_await (*in)->complete()) co_return link;
                }
            },
            asio::use_future);
        auto dialed = run(from.connect(to.id(), alpn));
        // The streamed error text is evaluated just when the check fails, so error() is not called
        // on a successful result.
        EXPECT_TRUE(dialed) << dialed.error().text();
        EXPECT_EQ(accepted.wait_for(10s), std::future_status::ready);
        auto acc = accepted.get();
        EXPECT_TRUE(acc) << acc.error().text();
        // ASSERT macros need a function returning void, so failure is signalled by two null links,
        // which the callers assert on.
        if (!dialed || !acc) return {};
        return {*dialed, *acc};
    }

    // Declared first and so destroyed last, after the endpoints and the table whose work ran on
    // it.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
    std::vector<std::thread> threads_;
    std::vector<std::shared_ptr<NodeEndpoint>> endpoints_;
    // Shared by a test's endpoints. Entries added after a bind count too: the first endpoint is
    // bound before the second one's address exists.
    std::shared_ptr<zevo::StaticAddressLookup> table_ = std::make_shared<zevo::StaticAddressLookup>();
};

TEST_F(NodeEndpointTest, DialByIdAuthenticatesBothSidesAndCarriesAControlStreamBothWays) {
    auto a = bind(1);
    auto b = bind(2);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->id(), key_of(1).public_key());

    // Both protocols run over the same two endpoints, each on a new connection, which shows that
    // the agreed protocol belongs to the link and not to the endpoint.
    for (auto alpn : {CTRL_ALPN, MESH_ALPN}) {
        SCOPED_TRACE(std::string(alpn));
        auto [dialer, acceptor] = connect(*a, *b, alpn);
        ASSERT_TRUE(dialer && acceptor);
        EXPECT_EQ(dialer->remote_id(), b->id());
        EXPECT_EQ(acceptor->remote_id(), a->id());
        EXPECT_EQ(dialer->alpn(), std::string(alpn));
        EXPECT_EQ(acceptor->alpn(), std::string(alpn));
        auto path = dialer->selected_path();
        // Right after connecting, a path may not have been selected yet, so its absence is
        // accepted here; a later test waits for it.
        if (path) {
            EXPECT_EQ(path->kind, PathKind::Direct);
        }

        // The dialer opens; the stream exists for the peer once data flows.
        auto out = run(dialer->open_bi());
        ASSERT_TRUE(out) << out.error().text();
        auto hello = bytes_of("hello");
        ASSERT_TRUE(run((*out)->write_all(hello)));
        auto in = run(acceptor->accept_bi());
        ASSERT_TRUE(in) << in.error().text();
        // Sized to the 5 bytes of "hello", since read_exact fills the whole span or fails.
        std::vector<std::byte> got(5);
        ASSERT_TRUE(run((*in)->read_exact(got)));
        EXPECT_EQ(text_of(got), "hello");

        auto reply = bytes_of("welcome!");
        ASSERT_TRUE(run((*in)->write_all(reply)));
        (*in)->finish();
        std::vector<std::byte> back(8);
        ASSERT_TRUE(run((*out)->read_exact(back)));
        EXPECT_EQ(text_of(back), "welcome!");
        // Past the finished end: an error, not a short read.
        std::vector<std::byte> more(1);
        // The 8 bytes of "welcome!" are consumed and the peer has finished its side, so a ninth
        // byte can never arrive.
        auto past = run((*out)->read_exact(more));
        EXPECT_FALSE(past);
        if (!past) {
            EXPECT_FALSE(past.error().empty());
        }
        dialer->close(0, "done");
    }
}

TEST_F(NodeEndpointTest, DatagramsBothWaysFromAnyThreadUpToTheLimit) {
    auto a = bind(3);
    auto b = bind(4);
    ASSERT_TRUE(a && b);
    auto [dialer, acceptor] = connect(*a, *b, MESH_ALPN);
    ASSERT_TRUE(dialer && acceptor);

    // Each direction is tested with the same steps, as the two ends may have different limits.
    for (const auto& [name, from, to] :
         {std::tuple{"dialer to acceptor", dialer, acceptor}, std::tuple{"acceptor to dialer", acceptor, dialer}}) {
        SCOPED_TRACE(name);
        // The limit grows while the path's MTU is probed; test at a settled one.
        auto max = from->max_datagram_size();
        // Samples every 300 ms until two readings in a row agree, for about 5 s at most. With
        // readings of, say, 1200, 1350 and 1350, `max` becomes 1350 after the first pause and the
        // loop ends after the second.
        for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
            std::this_thread::sleep_for(300ms);
            auto now = from->max_datagram_size();
            if (now == max) break;
            max = now;
        }
        ASSERT_TRUE(max);
        EXPECT_GE(*max, 1000u);

        // 65536 bytes exceed what a UDP datagram can carry, so this is refused wherever the path's
        // limit stands.
        EXPECT_FALSE(from->send_datagram(std::vector<std::uint8_t>(65536)));
        const bool took = from->send_datagram(std::vector<std::uint8_t>(*max + 1, 0xee));
        // The limit may still grow between reading it and sending. The refusal is required just
        // when the limit reads the same afterwards, which keeps the test from failing on a late
        // probe.
        if (from->max_datagram_size() == max) {
            EXPECT_FALSE(took) << "one byte over the limit of " << *max;
        }
        // Takes the oversized datagram out of the queue, or the read below would return it in
        // place of `full`.
        if (took) (void)run(to->read_datagram());  // the limit grew in between

        // From a thread of its own, as the adapter reader sends.
        std::vector<std::uint8_t> full(*max);
        // The values step by 7 modulo 256 (0, 7, 14, and 3 at index 37), so bytes that are
        // shifted, cut off or swapped show up in the comparison.
        for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<std::uint8_t>(i * 7);
        std::atomic<bool> sent{false};
        // The thread gets its own copy of the link handle. It is joined before `sent` is checked,
        // so the result is final by then.
        std::thread sender([&, from = from] { sent = from->send_datagram(full); });
        sender.join();
        EXPECT_TRUE(sent);
        auto got = run(to->read_datagram());
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, full);

        // A short datagram after a full one shows that each keeps its own length: nothing of the
        // earlier 0, 7, 14 pattern may trail the three bytes.
        const std::vector<std::uint8_t> small{1, 2, 3};
        EXPECT_TRUE(from->send_datagram(small));
        got = run(to->read_datagram());
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, small);
    }
}

TEST_F(NodeEndpointTest, CloseCodeAndReasonReachThePeer) {
    auto a = bind(5);
    auto b = bind(6);
    ASSERT_TRUE(a && b);
    auto [dialer, acceptor] = connect(*a, *b);
    ASSERT_TRUE(dialer && acceptor);

    dialer->close(7, "bye");
    dialer->close(9, "again");  // later calls do nothing
    // Waits until the close has arrived at the peer; the reason read below would otherwise depend
    // on timing.
    run([](std::shared_ptr<Link> l) -> asio::awaitable<int> {
        co_await l->closed();
        co_return 0;
    }(acceptor));

    const auto& reason = dynamic_cast<const ZevoLink&>(*acceptor).connection().close_reason();
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->kind, quic::ConnectionError::Kind::ApplicationClosed);
    // 7 and "bye" come from the first close, which shows that the second call with 9 replaced
    // nothing.
    EXPECT_EQ(reason->code, 7u);
    EXPECT_EQ(std::string(reason->reason.begin(), reason->reason.end()), "bye");

    // Everything on the closed link ends with the close's text.
    EXPECT_FALSE(run(acceptor->read_datagram()));
    // A waiting accept fails with the same text as the recorded reason, so a caller learns why the
    // link ended without asking the connection.
    auto bi = run(acceptor->accept_bi());
    ASSERT_FALSE(bi);
    EXPECT_EQ(bi.error().text(), reason->message());
    EXPECT_FALSE(acceptor->send_datagram(std::vector<std::uint8_t>{1}));
    // The side that closed is bound by it as well and can't open new streams.
    EXPECT_FALSE(run(dialer->open_bi()));
}

TEST_F(NodeEndpointTest, RefusedDials) {
    auto a = bind(7);
    auto b = bind(8);
    ASSERT_TRUE(a && b);
    // An id the table sends to b's address: b cannot prove that key.
    const auto impostor = key_of(9).public_key();
    table_->add(zevo::EndpointAddr(impostor, {zevo::TransportAddr::ip(bound_addr(*b))}));
    // Key 10 is never bound nor entered in the table, so the lookup has no address to offer.
    const auto unknown = key_of(10).public_key();

    // b accepts all the time, as a node does, and keeps what completes.
    struct Served {
        std::mutex mutex;  // guards links
        std::vector<std::shared_ptr<Link>> links;
        std::atomic<int> failed{0};
    };
    auto served = std::make_shared<Served>();
    asio::co_spawn(
        io_.get_executor(),
        [](std::shared_ptr<NodeEndpoint> ep, std::shared_ptr<Served> out) -> asio::awaitable<void> {
            // The loop ends when accept() returns nothing, which happens once the endpoint is
            // closed.
            while (auto in = co_await ep->accept()) {
                auto link = co_await (*in)->complete();
                // A refused dial may surface here as a failed completion. Going on to the next
                // attempt keeps one bad dial from ending the service for later ones.
                if (!link) {
                    ++out->failed;
                    continue;
                }
                // Taken after the awaits, so the mutex is never held while the coroutine is
                // suspended and may move to the other thread.
                std::lock_guard lock(out->mutex);
                out->links.push_back(*link);
            }
        }(b, served),
        asio::detached);
    auto accepted = [&] {
        std::lock_guard lock(served->mutex);
        return served->links.size();
    };

    struct Case {
        const char* name;
        zevo::PublicKey remote;
        std::string alpn;
    };
    // The four refusals arise at different points: protocol negotiation, address lookup, the
    // peer's proof of its key, and the dialler's own id, which is in the table like any bound
    // endpoint's.
    const std::array cases{
        Case{"protocol the peer does not offer", b->id(), "quorvel/other/1"},
        Case{"id the lookup does not know", unknown, std::string(CTRL_ALPN)},
        Case{"address of another endpoint", impostor, std::string(CTRL_ALPN)},
        Case{"own id", a->id(), std::string(CTRL_ALPN)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        auto r = run(a->connect(c.remote, c.alpn));
        ASSERT_FALSE(r);
        // 5 s lies well under the 15 s idle timeout, so a dial that merely ran out of time fails
        // this check.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "refused only by a timeout";
        EXPECT_FALSE(r.error().message.empty());
        EXPECT_FALSE(r.error().causes.empty()) << r.error().text();

        // The refusal left both endpoints working.
        const auto before = accepted();
        auto good = run(a->connect(b->id(), CTRL_ALPN));
        ASSERT_TRUE(good) << good.error().text();
        EXPECT_EQ((*good)->remote_id(), b->id());
        // The dialler can finish its handshake before the accept loop has stored its link, so the
        // count is polled for up to 5 s instead of being read once.
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (accepted() == before && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
        EXPECT_EQ(accepted(), before + 1);
    }
}

TEST_F(NodeEndpointTest, ClosedEndpointAcceptsAndDialsNothing) {
    auto a = bind(11);
    auto b = bind(12);
    ASSERT_TRUE(a && b);
    // Without relays it can never be online: false at once, not after the limit.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(run(a->wait_online(10s)));
    // The 1 s bound against a limit of 10 s tells an immediate answer from one that waited.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

    run([](std::shared_ptr<NodeEndpoint> e) -> asio::awaitable<int> {
        co_await e->close();
        co_return 0;
    }(a));
    // After the close, accept() returns empty and connect() returns an error; neither may hang,
    // since run() aborts the process after 20 s.
    EXPECT_FALSE(run(a->accept()));
    EXPECT_FALSE(run(a->connect(b->id(), CTRL_ALPN)));
    EXPECT_FALSE(run(a->wait_online(10s)));
}

// On loopback both sides find the direct path: the page's path column reads "direct" with the selected path's
// round-trip time, on the dialler and on the acceptor, once their remote actors have selected it.
TEST_F(NodeEndpointTest, BothSidesReportTheSelectedDirectPathAndItsRoundTripTime) {
    auto a = bind(1);
    auto b = bind(2);
    ASSERT_TRUE(a && b);
    auto [dialer, acceptor] = connect(*a, *b, MESH_ALPN);
    ASSERT_TRUE(dialer && acceptor);
    // Both ends are checked because each selects its path by itself, and one may have it before
    // the other.
    for (const auto& [name, link] : {std::pair{"dialer", dialer}, std::pair{"acceptor", acceptor}}) {
        SCOPED_TRACE(name);
        std::optional<PathInfo> path;
        const auto limit = std::chrono::steady_clock::now() + 15s;
        // The assignment in the condition keeps the last reading, so `path` is either the selected
        // path or empty when the limit passes. A missing path then fails the assertion below
        // instead of being dereferenced.
        while (!(path = link->selected_path()) && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(path) << "no path selected within 15 s";
        EXPECT_EQ(path->kind, PathKind::Direct);
        EXPECT_LT(path->rtt_ms, 1000u);  // loopback; generous for a loaded machine
    }
}

TEST_F(NodeEndpointTest, WaitOnlineWithRelaysThatNeverAnswerEndsAtTheLimit) {
    // A relay on a loopback port nothing listens on: no home relay ever.
    auto options = ZevoEndpointOptions::closed(table_, {LOOPBACK});
    // Set after closed(), which otherwise leaves no relays; wait_online would then return at once
    // and the limit would go untested.
    options.relays = std::vector<zevo::RelayUrl>{*zevo::RelayUrl::parse("http://127.0.0.1:9/")};
    auto a = try_bind(key_of(13), std::move(options));
    // The bind succeeds although the relay can't be reached, so an unreachable relay shows up in
    // wait_online and not as a bind error.
    ASSERT_TRUE(a) << a.error().text();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(run((*a)->wait_online(300ms)));
    const auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound shows that it really waited and did not take the shortcut for endpoints
    // without relays; the upper one leaves room for a slow machine.
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 3s);
}

TEST_F(NodeEndpointTest, BindFailureGivesTheBindErrorWithItsCauses) {
    auto a = bind(14);
    ASSERT_TRUE(a);
    // `a` is still open and holds this port, so a second bind to it must fail. The key differs,
    // which leaves the address as the one thing in conflict.
    auto taken = ZevoEndpointOptions::closed(table_, {bound_addr(*a)});
    auto r = try_bind(key_of(15), std::move(taken));
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().message.empty());
    EXPECT_FALSE(r.error().causes.empty()) << r.error().text();
}

TEST(NodeEndpointSettings, TheNodesEndpointSettings) {
    const auto key = key_of(16);
    // The builder has a name because settings() is bound by reference below and may refer into it.
    // A null table means that no lookup is added.
    const auto closed_builder = zevo_node_builder(key, ZevoEndpointOptions::closed(nullptr, {LOOPBACK}));
    const auto& closed = closed_builder.settings();
    EXPECT_EQ(closed.alpn_protocols, (std::vector<std::string>{"quorvel/ctrl/1", "quorvel/mesh/1"}));
    EXPECT_EQ(closed.transport_config.quic.max_idle_timeout, 15s);
    // Compared with the library's own default instead of a number, so the check states that the
    // idle timeout was changed and the keep-alive left alone.
    auto expected_quic = zevo::TransportConfig::default_quic();
    EXPECT_EQ(closed.transport_config.quic.keep_alive_interval, expected_quic.keep_alive_interval);
    EXPECT_FALSE(closed.keylog);
    ASSERT_TRUE(closed.path_selector);
    // The selectors are separate objects, so their debug text is compared in place of their
    // identity.
    EXPECT_EQ(zevo::socket_bridge::path_selector_debug(*closed.path_selector),
              zevo::socket_bridge::path_selector_debug(*zevo::socket_bridge::default_path_selector()));
    // A list that is set but empty means no relays, unlike the defaults below, where the list
    // holds the package's relays.
    ASSERT_TRUE(closed.relays);
    EXPECT_TRUE(closed.relays->empty());
    EXPECT_TRUE(closed.address_lookup.empty());
    ASSERT_TRUE(closed.dns_resolver);
    EXPECT_FALSE(closed.port_mapping);
    EXPECT_EQ(closed.secret_key->public_key(), key.public_key());

    // Left unset, the package's defaults stay.
    const auto real_builder = zevo_node_builder(key, {});
    const auto& real = real_builder.settings();
    EXPECT_EQ(real.relays, std::optional(zevo::default_relay_urls()));
    EXPECT_EQ(real.address_lookup.size(), zevo::default_address_lookup().size());
    EXPECT_FALSE(real.dns_resolver);
    EXPECT_TRUE(real.bind_addrs.empty());
    EXPECT_TRUE(real.port_mapping);
}

TEST(ZevoNodeBuilder, ARecordServiceOfTheOptionsOrTheEnvironmentReplacesThePackagesOwn) {
    const auto key = zevo::SecretKey::generate();
    ZevoEndpointOptions options;
    options.record_service = zevo::RecordService{"http://127.0.0.1:9/keyrec", "records.test."};
    const auto b = zevo_node_builder(key, options);
    std::string shown;
    for (const auto& s : b.settings().address_lookup) shown += s->debug() + "\n";
    // One service of the options becomes three lookups: a publisher and a resolver that use its
    // URL, and a DNS lookup under its origin domain. Exactly three also shows that the package's
    // own were replaced and not added to.
    EXPECT_EQ(b.settings().address_lookup.size(), 3u);
    // The lookups are seen here through their debug text, so this also pins the publisher's
    // lifetime of 30 and its interval of 300 s.
    EXPECT_NE(shown.find("KeyrecPublisherBuilder { keyrec_relay: RelayUrl(\"http://127.0.0.1:9/keyrec\"), ttl: 30, "
                         "republish_interval: 300s, filter: AddrFilter { .. }"), std::string::npos) << shown;
    EXPECT_NE(shown.find("KeyrecResolverBuilder { keyrec_relay: RelayUrl(\"http://127.0.0.1:9/keyrec\")"), std::string::npos);
    EXPECT_NE(shown.find("DnsAddressLookupBuilder { origin_domain: \"records.test.\""), std::string::npos);

    setenv("QUORVEL_RECORD_SERVICE_URL", "http://127.0.0.1:10/keyrec", 1);
    setenv("QUORVEL_DNS_ORIGIN", "other.test.", 1);
    setenv("QUORVEL_DNS_SERVER", "127.0.0.1:5353", 1);
    // The environment is read during this call: the variables are removed before the settings are
    // examined. Removing them at once also keeps them from reaching later tests in the same
    // process.
    const auto from_env = zevo_node_builder(key, {});
    unsetenv("QUORVEL_RECORD_SERVICE_URL");
    unsetenv("QUORVEL_DNS_ORIGIN");
    unsetenv("QUORVEL_DNS_SERVER");
    shown.clear();
    for (const auto& s : from_env.settings().address_lookup) shown += s->debug() + "\n";
    EXPECT_NE(shown.find("http://127.0.0.1:10/keyrec"), std::string::npos) << shown;
    EXPECT_NE(shown.find("other.test."), std::string::npos);
    // With no DNS server named, the resolver stays unset, as the settings test shows; naming one
    // in the environment creates it.
    ASSERT_TRUE(from_env.settings().dns_resolver);
    EXPECT_NE(from_env.settings().dns_resolver->debug().find("127.0.0.1:5353"), std::string::npos);
}

// Relays from the environment replace the package's, also when none of them parses, and bring their trust anchors;
// options that name relays leave the environment unread.
TEST(ZevoNodeBuilder, RelaysOfTheEnvironmentReplaceThePackagesOwn) {
    const auto key = zevo::SecretKey::generate();
    // The process id keeps test processes running side by side from sharing or deleting each
    // other's file.
    const std::string ca_path = ::testing::TempDir() + "/relay-ca-" + std::to_string(getpid()) + ".pem";
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a builder reads it.
    std::ofstream(ca_path) << pem;
    const auto url = [](const char* t) { return *zevo::RelayUrl::parse(t); };
    struct Case {
        const char* relays;
        const char* ca_file;
        std::vector<zevo::RelayUrl> expected;
        bool pem_roots;
    };
    // Empty and unparsable entries are skipped, so the second case keeps one relay of three
    // entries. The last two yield an empty list and not the package's relays: a variable that is
    // set counts even if empty. A certificate file that can't be read leaves the roots as they
    // were.
    const std::vector<Case> cases{
        {"https://192.0.2.10:443,https://192.0.2.11:443", ca_path.c_str(),
         {url("https://192.0.2.10:443"), url("https://192.0.2.11:443")}, true},
        {"http://127.0.0.1:9/,,not a url", nullptr, {url("http://127.0.0.1:9/")}, false},
        {"not a url", "/nonexistent/ca.pem", {}, false},
        {"", ca_path.c_str(), {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relays);
        setenv("QUORVEL_RELAYS", c.relays, 1);
        if (c.ca_file) setenv("QUORVEL_RELAY_CA_FILE", c.ca_file, 1);
        const auto b = zevo_node_builder(key, {});
        ZevoEndpointOptions given;
        given.relays = std::vector<zevo::RelayUrl>{url("http://127.0.0.1:8/")};
        // Built while the variables are still set; otherwise it could not show that relays named
        // in the options win over them.
        const auto explicit_relays = zevo_node_builder(key, given);
        unsetenv("QUORVEL_RELAYS");
        unsetenv("QUORVEL_RELAY_CA_FILE");
        // The expected list is wrapped in an optional, so an empty list must be present and is not
        // the same as relays left unset.
        EXPECT_EQ(b.settings().relays, std::optional(c.expected));
        EXPECT_EQ(b.settings().ca_roots.kind == zevo::CaRoots::Kind::Pem, c.pem_roots);
        if (c.pem_roots) {
            EXPECT_EQ(b.settings().ca_roots.pem, pem);
        }
        EXPECT_EQ(explicit_relays.settings().relays, given.relays);
        // Options that name relays also leave the certificate file unread, even in the cases where
        // it exists.
        EXPECT_EQ(explicit_relays.settings().ca_roots.kind, zevo::CaRoots::Kind::WebRoots);
    }
    std::remove(ca_path.c_str());
}

}  // namespace
}  // namespace quorvel
