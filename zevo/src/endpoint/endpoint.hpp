// The endpoint: one identity (a secret key) on the network, with authenticated QUIC connections by endpoint id.
//
//   auto ep = co_await zevo::Builder()
//                 .secret_key(key)
//                 .alpns({"quorvel/ctrl/1"})
//                 .relay_map({})                   // tests: no relays
//                 .clear_address_lookup()          // tests: no lookup services
//                 .dns_resolver(zevo::dns_resolver_new({}))
//                 .bind(executor);                 // std::expected<Endpoint, BindError>
//   auto conn = co_await ep->connect(EndpointAddr(id, {TransportAddr::ip(addr)}), "quorvel/ctrl/1");
//   auto incoming = co_await ep->accept();       // std::optional<Incoming>
//   auto accepted = co_await incoming->accept(); // std::expected<Connection, ConnectingError>
//   accepted->remote_id();                       // the key the remote proved in the handshake
//   co_await ep->close();
//
// Every method may be called from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quic/config.hpp"
#include "quic/connection.hpp"
#include "quic/endpoint.hpp"
#include "zevo-base/src/endpoint_addr.hpp"
#include "zevo-base/src/key.hpp"
#include "zevo-base/src/relay_url.hpp"
#include "zevo/src/endpoint/address_lookup.hpp"
#include "zevo/src/endpoint/dns_resolver.hpp"
#include "zevo/src/endpoint/errors.hpp"
#include "zevo/src/endpoint/hooks.hpp"
#include "zevo/src/endpoint/socket_bridge.hpp"
#include "zevo/src/socket/token_mac_key.hpp"
#include "zevo/src/tls/session.hpp"

namespace zevo {

using namespace std::chrono_literals;

// The QUIC transport configuration of an endpoint. The transport applies `quic`; the path settings wait for the
// multipath and NAT-traversal layer under the transport and are kept here until it takes them.
struct TransportConfig {
  quorvel::quic::TransportConfig quic = default_quic();
  std::chrono::milliseconds default_path_idle_timeout = 15s;
  std::chrono::milliseconds default_path_keep_alive_interval = 5s;
  std::uint32_t max_concurrent_multipath_paths = 8;  // multipath on
  std::uint32_t max_remote_nat_traversal_addresses = 32;  // NAT-traversal extension on
  std::uint8_t observed_address_role = 1;  // the one-byte setting next to the NAT-traversal limit

  // Connection idle timeout 30 s, keep-alive 5 s; everything else at the transport's defaults.
  static quorvel::quic::TransportConfig default_quic();
};

// Trust anchors of the TLS connections to relay servers.
struct CaRoots {
  enum class Kind { WebRoots, Pem };
  Kind kind = Kind::WebRoots;  // the system's web roots
  std::string pem;             // Pem: one or more PEM certificates
  static CaRoots web_roots() { return {}; }
  static CaRoots from_pem(std::string pem) { return {Kind::Pem, std::move(pem)}; }
};

// The package's relays: four, or two staging relays when "ZEVO_FORCE_STAGING_RELAYS" holds a non-empty value.
// Our choice of names; QUIC address discovery on port 7842 once the relay client exists.
std::vector<RelayUrl> default_relay_urls();

struct BuilderSettings {
  std::optional<SecretKey> secret_key;           // none: bind makes a fresh key
  std::vector<std::string> alpn_protocols;        // offered by the accepting side, in order (byte strings)
  std::optional<std::vector<RelayUrl>> relays = default_relay_urls();  // none: no relay transport
  std::vector<boost::asio::ip::udp::endpoint> bind_addrs;  // explicit local bind addresses
  std::optional<std::string> proxy_url;
  std::vector<std::shared_ptr<AddressLookupBuilder>> address_lookup = default_address_lookup();
  std::optional<std::string> address_lookup_user_data;
  std::optional<AddrFilter> address_lookup_filter;  // applied to every publish before the services see it
  std::shared_ptr<DnsResolver> dns_resolver;      // none: bind makes one from /etc/resolv.conf
  CaRoots ca_roots;
  TransportConfig transport_config;
  std::shared_ptr<PathSelector> path_selector = socket_bridge::default_path_selector();
  std::optional<tls::CryptoProvider> crypto_provider = tls::CryptoProvider{};
  std::size_t max_tls_tickets = 256;
  bool keylog = false;
  // Port mapping talks to the default gateway (UPnP IGD, NAT-PMP, PCP). Off unless asked for: the program's builder
  // switches it on; a test may only inside network namespaces of its own.
  bool port_mapping = false;
  EndpointHooksList hooks;
};

class Endpoint;

class Builder {
 public:
  Builder() = default;

  Builder& secret_key(SecretKey key);
  Builder& alpns(std::vector<std::string> protocols);
  // A relay transport over exactly these relays; an empty list gives an empty relay map.
  Builder& relay_map(std::vector<RelayUrl> relays);
  Builder& no_relays();
  Builder& bind_addr(boost::asio::ip::udp::endpoint addr);
  Builder& proxy_url(std::string url);
  Builder& address_lookup(std::shared_ptr<AddressLookupBuilder> builder);  // appended
  Builder& clear_address_lookup();
  Builder& address_lookup_user_data(std::string data);
  Builder& address_lookup_filter(AddrFilter filter);
  Builder& dns_resolver(std::shared_ptr<DnsResolver> resolver);
  Builder& ca_roots(CaRoots roots);
  Builder& transport_config(TransportConfig config);
  Builder& path_selector(std::shared_ptr<PathSelector> selector);
  Builder& crypto_provider(std::optional<tls::CryptoProvider> provider);
  Builder& max_tls_tickets(std::size_t n);
  Builder& keylog(bool on);
  Builder& port_mapping(bool on);
  Builder& hook(std::shared_ptr<EndpointHooks> hook);  // appended

  const BuilderSettings& settings() const { return settings_; }

  // Builds the configurations, creates the socket and returns the endpoint. Needs a running executor; the
  // endpoint's tasks run on it. A failed bind leaves nothing running.
  boost::asio::awaitable<std::expected<Endpoint, BindError>> bind(boost::asio::any_io_executor executor) &&;

 private:
  BuilderSettings settings_;
};

struct ConnectOptions {
  std::optional<TransportConfig> transport_config;  // replaces the endpoint's for this connection
  std::vector<std::string> additional_alpns;        // offered after the first, in order
};

// What the endpoint exposes of its counters.
struct NetReportMetrics {};
struct AddressLookupMetrics {};
struct EndpointMetrics {
  std::shared_ptr<const SocketMetrics> socket;
  NetReportMetrics net_report;
  AddressLookupMetrics address_lookup;
  // "EndpointMetrics { socket: Metrics { .. }, net_report: .., address_lookup: .. }"
  std::string debug() const;
};

// A transport address of the socket: a UDP address, a relay path (relay URL and endpoint id), a custom address.
using TransportsAddr = socket_bridge::RemoteAddr;
std::string transports_addr_debug(const TransportsAddr& a);

enum class PathKind { Ip, Relay, Custom };
struct SelectedPathInfo {
  std::uint32_t rtt_ms = 0;  // round-trip time in whole milliseconds, saturating
  PathKind kind = PathKind::Ip;
};

namespace detail {
struct EndpointState;
}

// A completed connection: the remote proved its key in the handshake, the protocol was agreed, the socket manages
// its paths. A shared handle; the QUIC connection closes (code 0) when the last handle of it is gone.
class Connection {
 public:
  Connection(EndpointId remote_id, std::string alpn, std::shared_ptr<PathWatcher> watcher,
             quorvel::quic::Connection conn)
      : remote_id_(remote_id), alpn_(std::move(alpn)), watcher_(std::move(watcher)), conn_(std::move(conn)) {}

  const EndpointId& remote_id() const { return remote_id_; }
  const std::string& alpn() const { return alpn_; }
  const std::shared_ptr<PathWatcher>& path_watcher() const { return watcher_; }
  const quorvel::quic::Connection& quic() const { return conn_; }
  // The selected path's round-trip time and kind; none while no path is selected.
  std::optional<SelectedPathInfo> selected_path_info() const;

  boost::asio::awaitable<std::expected<quorvel::quic::BiStream, quorvel::quic::ConnectionError>> open_bi() const {
    return conn_.open_bi();
  }
  boost::asio::awaitable<std::expected<quorvel::quic::BiStream, quorvel::quic::ConnectionError>> accept_bi() const {
    return conn_.accept_bi();
  }
  std::optional<std::size_t> max_datagram_size() const { return conn_.max_datagram_size(); }
  std::expected<void, quorvel::quic::SendDatagramError> send_datagram(std::span<const std::byte> data) const {
    return conn_.send_datagram(data);
  }
  boost::asio::awaitable<std::expected<std::vector<std::byte>, quorvel::quic::ConnectionError>> read_datagram() const {
    return conn_.read_datagram();
  }
  std::expected<void, quorvel::quic::SendDatagramError> queue_datagram(std::span<const std::byte> head,
                                                                       std::span<const std::byte> body) const {
    return conn_.queue_datagram(head, body);
  }
  void flush_datagrams() const { conn_.flush_datagrams(); }
  boost::asio::awaitable<bool> serve_datagrams() const { return conn_.serve_datagrams(); }
  void set_datagram_handler(quorvel::quic::DatagramHandler handler) const {
    conn_.set_datagram_handler(std::move(handler));
  }
  void close(std::uint64_t code, std::string_view reason) const;
  // Waits until the connection is closed and gives why; at once, and always the same reason, once it is.
  boost::asio::awaitable<quorvel::quic::ConnectionError> closed() const { return conn_.closed(); }
  std::optional<quorvel::quic::ConnectionError> close_reason() const { return conn_.close_reason(); }
  std::uint64_t stable_id() const { return conn_.stable_id(); }
  quorvel::quic::Side side() const { return conn_.side(); }

 private:
  EndpointId remote_id_;
  std::string alpn_;
  std::shared_ptr<PathWatcher> watcher_;
  quorvel::quic::Connection conn_;
};

// An incoming attempt the transport announced and nobody accepted yet. Dropping it ignores the attempt.
class Incoming {
 public:
  Incoming(quorvel::quic::Incoming incoming, std::shared_ptr<detail::EndpointState> ep);
  Incoming(Incoming&&) noexcept;
  Incoming& operator=(Incoming&&) noexcept;
  ~Incoming();

  // Where the attempt came from; a fake address the socket does not know is logged and returned as it is.
  TransportsAddr remote_addr() const;
  // Accepts, awaits the handshake and completes the connection. Call once.
  boost::asio::awaitable<std::expected<Connection, ConnectingError>> accept();

 private:
  std::optional<quorvel::quic::Incoming> incoming_;
  std::shared_ptr<detail::EndpointState> ep_;
};

// A dialed attempt whose handshake runs. Dropping it abandons the attempt.
class Connecting {
 public:
  Connecting(quorvel::quic::Connecting connecting, std::shared_ptr<detail::EndpointState> ep, EndpointId remote);
  const EndpointId& remote_id() const { return remote_; }
  // Awaits the handshake and completes the connection. Call once.
  boost::asio::awaitable<std::expected<Connection, ConnectingError>> wait();

 private:
  std::optional<quorvel::quic::Connecting> connecting_;
  std::shared_ptr<detail::EndpointState> ep_;
  EndpointId remote_;
};

class Endpoint {
 public:
  explicit Endpoint(std::shared_ptr<detail::EndpointState> state) : state_(std::move(state)) {}

  EndpointId id() const;
  const SecretKey& secret_key() const;

  boost::asio::awaitable<std::expected<Connection, ConnectError>> connect(EndpointAddr addr, std::string alpn) const;
  boost::asio::awaitable<std::expected<Connecting, ConnectWithOptsError>> connect_with_opts(
      EndpointAddr addr, std::string alpn, ConnectOptions options) const;
  // The next incoming attempt; none once the endpoint is closed.
  boost::asio::awaitable<std::optional<Incoming>> accept() const;

  // Clears address lookup, closes and drains every connection, stops the socket. The caller bounds the wait.
  boost::asio::awaitable<void> close() const;
  bool is_closed() const;

  // Local addresses of the bound UDP sockets, IPv4 first (port 0 replaced by the bound port).
  std::vector<boost::asio::ip::udp::endpoint> bound_sockets() const;
  EndpointMetrics metrics() const;
  const TransportConfig& transport_config() const;
  const std::vector<std::string>& alpns() const;
  // The current resolver (a major link change replaces it by a fresh one of the same configuration). Any thread.
  std::shared_ptr<DnsResolver> dns_resolver() const;
  const std::optional<std::string>& address_lookup_user_data() const;
  std::size_t address_lookup_service_count() const;
  const std::shared_ptr<SocketHandle>& socket() const;

 private:
  friend address_lookup::BindView lookup_bind_view(const Endpoint& endpoint);
  std::shared_ptr<detail::EndpointState> state_;
};

// The remote's endpoint id from the certificates it presented: exactly one, an Ed25519 SubjectPublicKeyInfo whose
// key is a curve point. Logs (warn) only when the list is empty or holds more than one.
std::optional<EndpointId> remote_id_from_certificates(const std::vector<std::vector<std::uint8_t>>& certs);

// The ALPN as log text: UTF-8 with every invalid sequence replaced by U+FFFD.
std::string alpn_text(std::string_view alpn);

}  // namespace zevo
