#pragma once
// The node's endpoint over the peer-to-peer endpoint library: peers are
// dialed by id alone and found through the endpoint's address lookup.

#include "src/node/link.hpp"

#include "zevo/src/endpoint/address_lookup.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <optional>
#include <vector>

namespace quorvel {

struct EndpointLibraryOptions {
    // Explicit bind addresses; empty: the builder's defaults.
    std::vector<boost::asio::ip::udp::endpoint> bind_addrs;
    // Tests: no relays and only these lookup services (no public DNS, no
    // record service). Unset: the package's default relays and lookups.
    bool closed_setup = false;
    std::vector<std::shared_ptr<zevo::AddressLookupBuilder>> lookups;
};

// Binds under `key` with "quorvel/ctrl/1" and "quorvel/mesh/1", a 15 s
// connection idle timeout, and key logging off. The error carries the bind
// error's text and causes.
boost::asio::awaitable<std::expected<std::shared_ptr<NodeEndpoint>, Error>> bind_library_endpoint(
    const zevo::SecretKey& key, const EndpointLibraryOptions& options, boost::asio::any_io_executor executor);

}  // namespace quorvel
