#pragma once
// The node's endpoint over the peer-to-peer endpoint library: one identity,
// both network protocols, peers dialed by endpoint id alone and found through
// the endpoint's address-lookup services.
//
//   auto lookup = std::make_shared<zevo::StaticAddressLookup>();
//   lookup->add(zevo::EndpointAddr(host_id, {zevo::TransportAddr::ip(host_addr)}));
//   auto ep = co_await bind_zevo_endpoint(key, ZevoEndpointOptions::closed(lookup, {bind_addr}));
//   auto link = co_await (*ep)->connect(host_id, CTRL_ALPN);

#include "src/node/link.hpp"

#include "zevo-base/src/relay_url.hpp"
#include "zevo/src/endpoint/address_lookup.hpp"
#include "zevo/src/endpoint/dns_resolver.hpp"
#include "zevo/src/endpoint/endpoint.hpp"
#include "zevo/src/endpoint/static_lookup.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

namespace quorvel {

// Our choice: the node's connections end after 15 s without any packet
// (the builder's default is 30 s); keep-alives keep quiet links inside it.
inline constexpr std::chrono::seconds NODE_IDLE_TIMEOUT{15};

struct ZevoEndpointOptions {
    // Local UDP addresses to bind; empty: the builder's defaults.
    std::vector<boost::asio::ip::udp::endpoint> bind_addrs;
    // Unset: the relays that the environment variable "QUORVEL_RELAYS" lists
    // (comma-separated URLs, trusted through the PEM file that
    // "QUORVEL_RELAY_CA_FILE" names), or else the package's default relays.
    // Set: exactly these; an empty list
    // gives an empty relay map, so the endpoint never gets a home relay.
    std::optional<std::vector<zevo::RelayUrl>> relays;
    // Unset: the package's default lookup services (record publisher, record
    // resolver, DNS lookup). Set: exactly these, in order.
    std::optional<std::vector<std::shared_ptr<zevo::AddressLookupBuilder>>> address_lookup;
    // Unset: the system's resolver configuration, or the name server that the
    // environment variable "QUORVEL_DNS_SERVER" (ADDR:PORT) names.
    std::optional<zevo::DnsConfig> dns;
    // Where the default lookup services publish and look up (when
    // `address_lookup` is unset). Unset: the package's record service, unless
    // "QUORVEL_RECORD_SERVICE_URL" and "QUORVEL_DNS_ORIGIN" name another.
    std::optional<zevo::RecordService> record_service;
    // Asks the default gateway for a port mapping (UPnP IGD, NAT-PMP, PCP).
    bool port_mapping = true;

    // A setup that contacts nothing outside the given table: no relays, only
    // `lookup`, a DNS configuration naming loopback, no port mapping.
    static ZevoEndpointOptions closed(std::shared_ptr<zevo::StaticAddressLookup> lookup,
                                      std::vector<boost::asio::ip::udp::endpoint> bind_addrs);
};

// One connection of the node. Any thread.
class ZevoLink final : public Link {
public:
    explicit ZevoLink(zevo::Connection conn) : conn_(std::move(conn)) {}

    const zevo::PublicKey& remote_id() const override { return conn_.remote_id(); }
    std::optional<std::string> alpn() const override { return conn_.alpn(); }
    std::optional<std::size_t> max_datagram_size() const override { return conn_.max_datagram_size(); }
    bool send_datagram(std::span<const std::uint8_t> data) const override;
    boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> read_datagram() override;
    bool queue_datagram(std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) const override {
        return conn_.queue_datagram(std::as_bytes(head), std::as_bytes(body)).has_value();
    }
    void flush_datagrams() const override { conn_.flush_datagrams(); }
    bool set_datagram_handler(DatagramHandler handler) override;
    boost::asio::awaitable<bool> serve_datagrams() override { return conn_.serve_datagrams(); }
    boost::asio::awaitable<void> closed() override;
    void close(std::uint64_t code, std::string_view reason) override { conn_.close(code, reason); }
    boost::asio::awaitable<std::expected<std::unique_ptr<ControlStream>, Error>> open_bi() override;
    boost::asio::awaitable<std::expected<std::unique_ptr<ControlStream>, Error>> accept_bi() override;
    std::optional<PathInfo> selected_path() const override;

    const zevo::Connection& connection() const { return conn_; }

private:
    zevo::Connection conn_;
};

// The endpoint the node runs on. Any thread.
class ZevoNodeEndpoint final : public NodeEndpoint {
public:
    // `has_relays`: whether the endpoint has any relay to take as home.
    ZevoNodeEndpoint(zevo::Endpoint endpoint, bool has_relays)
        : endpoint_(std::move(endpoint)), has_relays_(has_relays) {}

    zevo::PublicKey id() const override { return endpoint_.id(); }
    boost::asio::awaitable<std::expected<std::shared_ptr<Link>, Error>> connect(const zevo::PublicKey& remote,
                                                                                std::string_view alpn) override;
    boost::asio::awaitable<std::optional<std::unique_ptr<IncomingLink>>> accept() override;
    // Polls the socket's home relay until it has one or `limit` passed;
    // false at once without relays or once the endpoint is closed.
    boost::asio::awaitable<bool> wait_online(std::chrono::milliseconds limit) override;
    boost::asio::awaitable<void> close() override { co_await endpoint_.close(); }

    const zevo::Endpoint& endpoint() const { return endpoint_; }

private:
    zevo::Endpoint endpoint_;
    bool has_relays_;
};

// The endpoint's settings for the node: both protocols ("quorvel/ctrl/1",
// then "quorvel/mesh/1"), the builder's transport with a 15 s idle timeout,
// the biased path selector, key logging off, relays, lookups and DNS from
// `options`. Runs its tasks on the calling coroutine's executor. The error is
// the bind error's text with its causes; the caller adds its own message.
boost::asio::awaitable<std::expected<std::shared_ptr<NodeEndpoint>, Error>> bind_zevo_endpoint(
    const zevo::SecretKey& key, ZevoEndpointOptions options);

// The builder bind_zevo_endpoint uses, for inspection.
zevo::Builder zevo_node_builder(const zevo::SecretKey& key, ZevoEndpointOptions options);

}  // namespace quorvel
