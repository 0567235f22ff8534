// What the endpoint uses of the socket, in types that keep the socket's headers out of the endpoint's own:
// the endpoint's headers use plain UDP endpoints and reach the socket only through these functions.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "quic/config.hpp"
#include "quic/connection.hpp"
#include "quic/endpoint.hpp"
#include "zevo-base/src/custom_addr.hpp"
#include "zevo-base/src/key.hpp"
#include "zevo-base/src/relay_url.hpp"
#include "zevo/src/endpoint/errors.hpp"

namespace zevo {

class SocketHandle;
class PathWatcher;
struct SocketMetrics;
class PathSelector;
class AddressLookupService;
class NetworkMonitor;
class NetReportClient;
namespace address_lookup {
class AddressLookupServices;
}

namespace socket_bridge {

using UdpAddr = boost::asio::ip::udp::endpoint;

struct Settings {
  explicit Settings(SecretKey key) : secret_key(std::move(key)) {}
  SecretKey secret_key;
  std::optional<quorvel::quic::ServerConfig> server_config;
  // The relay setting: none means no relay transport; an empty list a relay transport with an empty map.
  std::optional<std::vector<RelayUrl>> relay_map;
  // Explicit IP entries, each required and its family's default; they replace the built-in entry of their family.
  std::vector<UdpAddr> bind_addrs;
  std::shared_ptr<SocketMetrics> metrics;
  bool port_mapping = false;  // off: no port-mapping client is started
  std::shared_ptr<NetworkMonitor> netmon;  // none: a monitor that knows no interface
  std::function<void()> reset_dns_resolver;  // after a major link change: a fresh resolver of the same configuration
  std::shared_ptr<NetReportClient> net_report_client;  // none: runs that never find anything
  std::optional<std::string> relay_ca_pem;    // trust anchors of the relays; none: the system's web roots
  std::optional<std::string> proxy_url;       // HTTP proxy for the relay connections
  std::shared_ptr<PathSelector> path_selector;  // handed to every remote actor; none: the default
  // What a remote's actor asks for the remote's addresses; none: no service resolves.
  std::shared_ptr<address_lookup::AddressLookupServices> lookup;
};

// The platform's network-interface monitor, opened in the calling thread's network namespace; the monitor's error
// text on failure.
boost::asio::awaitable<std::expected<std::shared_ptr<NetworkMonitor>, std::string>> create_monitor(
    boost::asio::any_io_executor executor);

enum class SpawnErrorKind { InvalidTransportConfig, Sockets, CreateQuicEndpoint, CreateNetmonMonitor };
struct SpawnError {
  SpawnErrorKind kind;
  std::optional<std::string> source;
};

std::shared_ptr<SocketMetrics> new_metrics();
std::string metrics_debug(const SocketMetrics& m);

// Binds the transports and builds the QUIC endpoint over them; needs a running executor.
std::expected<std::shared_ptr<SocketHandle>, SpawnError> spawn(boost::asio::any_io_executor executor, Settings settings);

const std::shared_ptr<quorvel::quic::Endpoint>& quic_endpoint(const SocketHandle& s);
// True once a close or abort has begun.
bool is_closed(const SocketHandle& s);
boost::asio::awaitable<void> close(SocketHandle& s);

void add_lookup_service(SocketHandle& s, std::shared_ptr<AddressLookupService> service);
std::size_t lookup_service_count(const SocketHandle& s);

// The socket's current direct addresses, in their order.
std::vector<UdpAddr> direct_addrs(const SocketHandle& s);

// The socket's home relay, if it has one.
std::optional<RelayUrl> home_relay(const SocketHandle& s);

// Local addresses of the bound IP sockets, IPv4 first.
std::vector<UdpAddr> bound_ip_addrs(const SocketHandle& s);

struct ResolveReply {
  enum class Outcome { Ok, ActorStopped, LookupFailed };
  Outcome outcome = Outcome::Ok;
  AddressLookupError error;  // LookupFailed: the remote's lookup as it failed
};
// `ResolveRemote` through the socket actor's inbox (waits while it is full), then the reply.
boost::asio::awaitable<ResolveReply> resolve_remote(const SocketHandle& s, const EndpointId& id,
                                                    std::vector<UdpAddr> ips, std::vector<RelayUrl> relays,
                                                    std::vector<CustomAddr> customs);

// The remote's endpoint-id mapped address as the QUIC transport dials it (get or make).
UdpAddr endpoint_mapped_addr(const SocketHandle& s, const EndpointId& id);
// An IP address as the QUIC transport dials it (IPv4 in its IPv4-mapped IPv6 form).
UdpAddr transport_form(const UdpAddr& a);

// `AddConnection` through the socket actor's inbox; none when an actor stopped before answering.
boost::asio::awaitable<std::shared_ptr<PathWatcher>> add_connection(const SocketHandle& s, const EndpointId& id,
                                                                    quorvel::quic::Connection conn);

struct RelayPath {
  RelayUrl url;
  EndpointId endpoint_id;
};
// A transport address of the socket: a UDP address (IPv4 in its plain form), a relay path, or a custom address.
using RemoteAddr = std::variant<UdpAddr, RelayPath, CustomAddr>;
// The address the QUIC transport reports, turned back into a transport address; none for an endpoint-id mapped
// address or an unknown fake address (the socket logs why).
std::optional<RemoteAddr> to_transport_addr(const SocketHandle& s, const UdpAddr& seen);

enum class PathKind { Ip, Relay, Custom };
// The selected path's round-trip time (whole milliseconds, saturating) and kind; none while no path is selected.
struct SelectedPath {
  std::uint32_t rtt_ms = 0;
  PathKind kind = PathKind::Ip;
};
std::optional<SelectedPath> selected_path(const PathWatcher& w);
// Whether `a` lies in the range of the socket's fake addresses.
bool is_mapped_addr(const UdpAddr& a);

std::shared_ptr<PathSelector> default_path_selector();
std::string path_selector_debug(const PathSelector& p);

}  // namespace socket_bridge
}  // namespace zevo
