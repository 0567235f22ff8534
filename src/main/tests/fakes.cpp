/*
 * Records adapter and node steps in one shared Journal, so tests can check their order across
 * objects, and returns whatever errors a test has preset. A start runs from FakeNodeFactory::bind
 * to FakeBound::start, which leaves the FakeNode in last_node for inspection. Fixture installs the
 * fakes in an App.
 */
#include "src/main/tests/fakes.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <random>

namespace quorvel::testing {

zevo::SecretKey test_key(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed;
    seed.fill(n);
    return zevo::SecretKey::from_bytes(seed);
}

zevo::PublicKey test_id(std::uint8_t n) { return test_key(n).public_key(); }

std::expected<std::unique_ptr<Tun>, Error> FakeAdapter::create_adapter(const std::filesystem::path&) {
    // A failed creation leaves no journal entry.
    if (create_error) return std::unexpected(*create_error);
    journal->add("adapter created");
    return std::make_unique<FakeTun>(journal);
}

std::expected<void, Error> FakeAdapter::purge_host_traces(const std::filesystem::path&) {
    // Logged before the error check, so a failed purge still shows as attempted.
    journal->add("purged");
    if (purge_error) return std::unexpected(*purge_error);
    return {};
}

boost::asio::awaitable<void> FakeNode::stop() {
    // Set before any hang, so a test can see that stopping has begun.
    stop_begun = true;
    if (stop_hangs) {
        // This timer never expires, and redirect_error turns a cancelled wait into a code instead
        // of an exception.
        boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                        boost::asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await never.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    journal->add("node stopped");
    co_return;
}

namespace {
class FakeBound : public BoundEndpoint {
public:
    // The factory is borrowed and must outlive this endpoint.
    explicit FakeBound(FakeNodeFactory* f) : factory_(f) {}
    boost::asio::awaitable<std::expected<std::shared_ptr<Node>, Error>> start(NodeStart start) override {
        if (factory_->start_error) co_return std::unexpected(*factory_->start_error);
        auto node = std::make_shared<FakeNode>(factory_->journal);
        // Copy the name before start is moved from below.
        node->state.network_name = start.network_name;
        node->stop_hangs = factory_->stop_hangs;
        node->started = std::move(start);
        factory_->last_node = node;
        factory_->journal->add("node started");
        co_return node;
    }

private:
    FakeNodeFactory* factory_;
};
}  // namespace

boost::asio::awaitable<std::expected<std::unique_ptr<BoundEndpoint>, Error>> FakeNodeFactory::bind(
    const zevo::SecretKey& key) {
    if (bind_error) co_return std::unexpected(*bind_error);
    bound_id = key.public_key();
    journal->add("endpoint bound");
    co_return std::make_unique<FakeBound>(this);
}

Fixture::Fixture(Config config, bool with_factory) {
    Services s;
    s.adapter = adapter;
    if (with_factory) s.node_factory = factory;
    // Captures this, so the Fixture must not be copied or moved.
    s.copy_text = [this](const std::string& t) -> std::expected<void, std::string> {
        copied.push_back(t);
        return {};
    };
    app = std::make_shared<App>(dir.path(), std::nullopt, std::nullopt, std::move(config), std::move(s));
}

void run(boost::asio::awaitable<void> task) {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    // Run first: get() would otherwise block forever. It also rethrows the task's exception.
    io.run();
    f.get();
}

}  // namespace quorvel::testing
