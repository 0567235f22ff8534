#pragma once
// The node's endpoint over the QUIC transport with the endpoint identity
// rules (raw Ed25519 keys, server name from the endpoint id), on one UDP
// socket, reaching peers at the direct addresses an address lookup gives.
// It has no relays, so it never gets a home relay.

#include "src/node/link.hpp"

#include "quic/socket.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace quorvel {

// Where an endpoint id can be reached.
class AddressLookup {
public:
    virtual ~AddressLookup() = default;
    virtual std::vector<quic::SocketAddr> resolve(const zevo::PublicKey& id) const = 0;
};

// A fixed table of direct addresses. Any thread.
class StaticLookup final : public AddressLookup {
public:
    void add(const zevo::PublicKey& id, quic::SocketAddr addr);
    std::vector<quic::SocketAddr> resolve(const zevo::PublicKey& id) const override;

private:
    mutable std::mutex mutex_;  // guards table_
    std::map<zevo::PublicKey, std::vector<quic::SocketAddr>> table_;
};

struct DirectEndpointOptions {
    quic::SocketAddr bind_addr{boost::asio::ip::address_v4::any(), 0};
    std::shared_ptr<const AddressLookup> lookup;  // none: every dial fails for want of an address
};

// Binds the endpoint under `key` with both protocols. The error is the bind
// failure's own text.
std::expected<std::shared_ptr<NodeEndpoint>, Error> bind_direct_endpoint(const zevo::SecretKey& key,
                                                                         const DirectEndpointOptions& options,
                                                                         boost::asio::any_io_executor executor);

}  // namespace quorvel
