#pragma once
// Starting and stopping the one running network.

#include "src/main/app.hpp"
#include "src/main/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace quorvel {

// Stops any running network to its end, then, under the start/stop lock:
// creates the adapter (blocking pool), fetches the secret key, binds the
// endpoint, puts the network first in the saved list (cut to 8) and saves,
// starts the node, stores the session and wakes the state task.
// `host_id` is given for a member; a host's id is its own endpoint id.
// On failure nothing runs, and the saved list is unchanged when the failure
// came before the endpoint was bound.
boost::asio::awaitable<std::expected<void, Error>> start_network(std::shared_ptr<App> app, Role role,
                                                                 std::optional<zevo::PublicKey> host_id,
                                                                 std::string name);

// Takes the running network out of App, stops its node (connections closed
// with "bye", endpoint closed) and tears its adapter down on the blocking
// pool. Always wakes the state task at the end, also when nothing ran.
// This is the "stop the running network" of the window's close path.
boost::asio::awaitable<void> stop_node(std::shared_ptr<App> app);

}  // namespace quorvel
