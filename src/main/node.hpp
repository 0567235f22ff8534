#pragma once
// What the application core needs of the mesh node. The node code installs a
// NodeFactory into App's services; until one is installed, starting a network
// fails with "Networks can't be started yet".

#include "src/main/adapter.hpp"
#include "src/main/config.hpp"
#include "src/main/error.hpp"

#include "zevo-base/src/key.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

class NodeHooks;

// The node's status code; the numbers are the node's own.
enum class NodeStatus : std::uint8_t { Starting = 0, Online = 1, Connecting = 2, Waiting = 3, Rejected = 4 };

// A connection's selected path, as the remote's path state reports it.
enum class PathKind { Direct, Relay };
struct PathInfo {
    std::uint32_t rtt_ms;  // milliseconds, saturated at 4294967295
    PathKind kind;
    friend bool operator==(const PathInfo&, const PathInfo&) = default;
};

// One entry of the member table as the snapshot reads it.
struct PeerView {
    zevo::PublicKey id;
    std::string name;  // may be empty
    Ipv4 ip;
    bool online = false;
    bool is_host = false;
    std::optional<std::uint32_t> host_rtt_ms;  // member's table: the host's time to that peer, ms
    bool has_link = false;                     // a connection to that peer is stored
    std::optional<PathInfo> path;              // the link's selected path; none without a link or path
};

struct NodeView {
    NodeStatus status = NodeStatus::Starting;
    std::string status_text;
    std::vector<PeerView> peers;  // member-table iteration order
    std::string network_name;
    std::optional<Ipv4> my_ip;
};

class Node {
public:
    virtual ~Node() = default;

    // Copies what the page shows. Takes the node's locks for reading in this
    // order: status; member table (asking each link for its selected path while
    // it is held); network name; own address. Any thread; never blocks for long.
    virtual NodeView view() const = 0;

    // Sets the stop flag and wakes the node's tasks, closes every peer
    // connection (code 0, reason "bye") and closes the endpoint, waiting at
    // most 2 s. Never fails. The adapter owner is torn down by the caller.
    virtual boost::asio::awaitable<void> stop() = 0;
};

// What the node is started with (after the endpoint is bound and the saved
// list is updated).
struct NodeStart {
    Role role;
    zevo::PublicKey host_id;          // for a host its own id
    SavedNetwork entry;               // a copy of the saved entry: my_ip to offer, members to know
    std::string network_name;         // the entry's name, or the given name when that is empty
    std::string user_name;            // the user's name from the settings
    std::shared_ptr<NodeHooks> hooks;  // the node's way into the shell
    // The adapter of this network; it outlives the node (the node is stopped
    // first). With the real adapter, system_tun() (src/main/system_adapter.hpp)
    // gives the device for the reader thread and for writing packets.
    Tun* tun = nullptr;
};

// An endpoint bound under the secret key, not yet running a node.
class BoundEndpoint {
public:
    virtual ~BoundEndpoint() = default;
    // Creates the node with status "starting", starts the adapter's reader,
    // the accept loop, the one-second tick and the role's task. Called at most
    // once; the node takes over the endpoint, and this object is dropped right
    // after (on failure too, which must then close the endpoint).
    virtual boost::asio::awaitable<std::expected<std::shared_ptr<Node>, Error>> start(NodeStart start) = 0;
};

class NodeFactory {
public:
    virtual ~NodeFactory() = default;
    // Binds the endpoint with the key. The error's message is "Netzwerk konnte
    // nicht gestartet werden" / "The network couldn’t be started" with the bind
    // error as its cause.
    virtual boost::asio::awaitable<std::expected<std::unique_ptr<BoundEndpoint>, Error>> bind(
        const zevo::SecretKey& key) = 0;
};

}  // namespace quorvel
