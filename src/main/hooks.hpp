#pragma once
// The node's way into the shell, made anew by start_network for every start.
// While a network runs, App holds the node, the node holds its hooks and the
// hooks hold App; stop_node breaks the cycle by dropping the node.

#include "src/main/config.hpp"

#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace quorvel {

class App;

struct PersistMembers {
    std::vector<KnownMember> members;  // the host's whole member table
};
struct PersistJoined {
    std::string name;  // the network name from the host's welcome
    Ipv4 ip;           // the address the host assigned
};
using PersistUpdate = std::variant<PersistMembers, PersistJoined>;

class NodeHooks {
public:
    NodeHooks(std::string host_id, std::shared_ptr<App> app) : host_id_(std::move(host_id)), app_(std::move(app)) {}

    // Wakes the state task. Any thread; takes no lock and never blocks.
    void notify_changed();

    // Stores the update in the first saved network with this host id (none:
    // nothing changes), saves the settings in every case, then wakes the state
    // task. Takes the settings lock: call it with no session or node lock held.
    void persist_members(PersistUpdate update);

    const std::string& host_id() const { return host_id_; }

private:
    std::string host_id_;  // 64 lowercase hex characters
    std::shared_ptr<App> app_;
};

}  // namespace quorvel
