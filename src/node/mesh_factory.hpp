#pragma once
// The real start path: binds the node's endpoint and starts a MeshNode on
// the network's adapter. main() installs it once:
//   quorvel::install_mesh_node(services);   // before make_app()
// or, when App exists but is not shared yet:
//   quorvel::install_mesh_node(*app);

#include "src/main/app.hpp"
#include "src/node/direct_endpoint.hpp"
#include "src/node/mesh_node.hpp"
#include "src/node_endpoint/zevo_node_endpoint.hpp"

#include <memory>

namespace quorvel {

struct MeshOptions {
    // The endpoint library with its default relays and lookups, or what a
    // test sets instead.
    ZevoEndpointOptions endpoint;
    // Set: the plain QUIC endpoint over one UDP socket with a fixed lookup
    // (no relays, no lookup services) in place of the endpoint library.
    std::optional<DirectEndpointOptions> direct;
    NodeTimings timings;
};

class MeshNodeFactory final : public NodeFactory {
public:
    explicit MeshNodeFactory(MeshOptions options);
    boost::asio::awaitable<std::expected<std::unique_ptr<BoundEndpoint>, Error>> bind(
        const zevo::SecretKey& key) override;

private:
    MeshOptions options_;
    std::shared_ptr<boost::asio::thread_pool> blocking_;  // set_ip of every node
};

void install_mesh_node(Services& services, MeshOptions options = {});
void install_mesh_node(App& app, MeshOptions options = {});

}  // namespace quorvel
