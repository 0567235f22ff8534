/*
 * Binds a network endpoint for a key and turns it into a running MeshNode. install_mesh_node
 * places the factory in the services; bind opens the endpoint and wraps it in a bound object,
 * whose start builds the node on the adapter and hands the endpoint over to it. Until that
 * handover the bound object owns the endpoint and closes it when destroyed. The nodes of one
 * factory share its thread pool for blocking work.
 */
#include "src/node/mesh_factory.hpp"

#include "rt/log_span.hpp"
#include "src/lang/lang.hpp"
#include "src/main/system_adapter.hpp"
#include "src/node/tun_reader.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

namespace quorvel {

namespace asio = boost::asio;

namespace {

// Holds the endpoint until its close has finished.
asio::awaitable<void> close_endpoint(std::shared_ptr<NodeEndpoint> endpoint) { co_await endpoint->close(); }

class MeshBound final : public BoundEndpoint {
public:
    MeshBound(std::shared_ptr<NodeEndpoint> endpoint, asio::any_io_executor executor, MeshOptions options,
              std::shared_ptr<asio::thread_pool> blocking)
        : endpoint_(std::move(endpoint)),
          executor_(std::move(executor)),
          options_(std::move(options)),
          blocking_(std::move(blocking)) {}

    ~MeshBound() override {
        // Never started: the endpoint is ours to close.
        if (endpoint_) asio::co_spawn(rt::carry_spans(executor_), close_endpoint(std::move(endpoint_)), asio::detached);
    }

    asio::awaitable<std::expected<std::shared_ptr<Node>, Error>> start(NodeStart start) override {
        tun::Tun* device = system_tun(start.tun);
        // Returning here leaves endpoint_ in place, so the destructor still closes it.
        if (!device)
            co_return std::unexpected(Error{tr("Netzwerk konnte nicht gestartet werden", "The network couldn’t be started"),
                                            {"no adapter device"}});
        NodeConfig config{
            .role = start.role,
            .own_name = start.user_name,
            .host_id = start.host_id,
            .network_name = start.network_name,
            .my_ip = start.entry.my_ip,
            .remembered = start.entry.members,
            .hooks = start.hooks,
            .timings = options_.timings,
        };
        auto packets = make_packet_device(*device);
        // The exchange empties endpoint_: closing is the node's task from now on, and the
        // destructor finds nothing to do.
        auto node = std::make_shared<MeshNode>(std::move(config), std::exchange(endpoint_, nullptr), packets,
                                               executor_, blocking_);
        start_tun_reader(*device, packets, node);
        // start_tasks calls shared_from_this, so the node must already be held by a shared_ptr, as
        // it is here.
        node->start_tasks();
        co_return std::shared_ptr<Node>(node);
    }

private:
    std::shared_ptr<NodeEndpoint> endpoint_;
    asio::any_io_executor executor_;
    MeshOptions options_;
    std::shared_ptr<asio::thread_pool> blocking_;
};

}  // namespace

MeshNodeFactory::MeshNodeFactory(MeshOptions options)
    : options_(std::move(options)), blocking_(std::make_shared<asio::thread_pool>(2)) {}

asio::awaitable<std::expected<std::unique_ptr<BoundEndpoint>, Error>> MeshNodeFactory::bind(const zevo::SecretKey& key) {
    auto executor = co_await asio::this_coro::executor;
    // The empty error is a placeholder that both branches overwrite.
    std::expected<std::shared_ptr<NodeEndpoint>, Error> endpoint = std::unexpected(Error{});
    if (options_.direct)
        endpoint = bind_direct_endpoint(key, *options_.direct, executor);
    else
        endpoint = co_await bind_zevo_endpoint(key, options_.endpoint);
    if (!endpoint)
        co_return std::unexpected(
            endpoint.error().wrapped(tr("Netzwerk konnte nicht gestartet werden", "The network couldn’t be started")));
    // The options are copied and the pool is shared, so the bound object and its node don't depend
    // on the factory's lifetime.
    co_return std::make_unique<MeshBound>(std::move(*endpoint), executor, options_, blocking_);
}

void install_mesh_node(Services& services, MeshOptions options) {
    // An adapter set beforehand, such as a test's, is kept; the node factory is replaced in any
    // case.
    if (!services.adapter) services.adapter = std::make_shared<SystemAdapter>();
    services.node_factory = std::make_shared<MeshNodeFactory>(std::move(options));
}

void install_mesh_node(App& app, MeshOptions options) { install_mesh_node(app.services, std::move(options)); }

}  // namespace quorvel
