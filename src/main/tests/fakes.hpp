#pragma once
// In-memory stand-ins for the node, the endpoint and the adapter, and a
// temporary data folder, for the core's tests and the fixture generator.

#include "src/main/app.hpp"
#include "src/main/hooks.hpp"
#include "rt/tests/temp_dir.hpp"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::testing {


// Deterministic keys for tests: the key of seed {n, n, ...}.
zevo::SecretKey test_key(std::uint8_t n);
zevo::PublicKey test_id(std::uint8_t n);

struct Journal {
    std::vector<std::string> events;  // "adapter created", "node stopped", ...
    void add(std::string e) { events.push_back(std::move(e)); }
};

class FakeTun : public Tun {
public:
    explicit FakeTun(std::shared_ptr<Journal> j) : journal_(std::move(j)) {}
    ~FakeTun() override { journal_->add("adapter closed"); }

private:
    std::shared_ptr<Journal> journal_;
};

class FakeAdapter : public AdapterService {
public:
    explicit FakeAdapter(std::shared_ptr<Journal> j) : journal(std::move(j)) {}
    std::expected<std::unique_ptr<Tun>, Error> create_adapter(const std::filesystem::path&) override;
    std::expected<void, Error> purge_host_traces(const std::filesystem::path&) override;

    std::shared_ptr<Journal> journal;
    std::optional<Error> create_error;
    std::optional<Error> purge_error;
};

class FakeNode : public Node {
public:
    explicit FakeNode(std::shared_ptr<Journal> j) : journal(std::move(j)) {}
    NodeView view() const override { return state; }
    boost::asio::awaitable<void> stop() override;

    std::shared_ptr<Journal> journal;
    NodeView state;
    std::optional<NodeStart> started;  // what the node was started with
    bool stop_hangs = false;           // stop() never ends
    std::atomic<bool> stop_begun{false};  // stop() was called (any thread may look)
};

class FakeNodeFactory : public NodeFactory {
public:
    explicit FakeNodeFactory(std::shared_ptr<Journal> j) : journal(std::move(j)) {}
    boost::asio::awaitable<std::expected<std::unique_ptr<BoundEndpoint>, Error>> bind(
        const zevo::SecretKey& key) override;

    std::shared_ptr<Journal> journal;
    std::optional<Error> bind_error;
    std::optional<Error> start_error;
    bool stop_hangs = false;  // for the nodes it starts
    std::shared_ptr<FakeNode> last_node;
    std::optional<zevo::PublicKey> bound_id;
};

// An App over a temporary folder with the fakes installed.
struct Fixture {
    TempDir dir;
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::shared_ptr<FakeAdapter> adapter = std::make_shared<FakeAdapter>(journal);
    std::shared_ptr<FakeNodeFactory> factory = std::make_shared<FakeNodeFactory>(journal);
    std::vector<std::string> copied;
    std::shared_ptr<App> app;

    explicit Fixture(Config config = {}, bool with_factory = true);
};

// Runs one coroutine to its end on a fresh io_context and returns its value.
template <class T>
T run(boost::asio::awaitable<T> task);
void run(boost::asio::awaitable<void> task);

}  // namespace quorvel::testing

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace quorvel::testing {
template <class T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return f.get();
}
}  // namespace quorvel::testing
