// What every handle of one endpoint shares. Internal to the endpoint library.
#pragma once

#include <gnutls/gnutls.h>

#include <atomic>
#include <memory>

#include "zevo/src/endpoint/endpoint.hpp"
#include "zevo/src/endpoint/static_lookup.hpp"
#include "zevo/src/tls/quic_tls_config.hpp"

namespace zevo::detail {

// Trust anchors for the TLS connections to relay servers, built once per endpoint.
class RelayTlsConfig {
 public:
  static std::expected<std::shared_ptr<const RelayTlsConfig>, std::string> create(const CaRoots& roots);
  ~RelayTlsConfig();
  RelayTlsConfig(const RelayTlsConfig&) = delete;
  RelayTlsConfig& operator=(const RelayTlsConfig&) = delete;
  gnutls_certificate_credentials_t credentials() const { return creds_; }
  unsigned anchors() const { return anchors_; }

 private:
  RelayTlsConfig() = default;
  gnutls_certificate_credentials_t creds_ = nullptr;
  unsigned anchors_ = 0;
};

struct EndpointState {
  explicit EndpointState(SecretKey key) : secret_key(std::move(key)) {}
  EndpointState(const EndpointState&) = delete;
  EndpointState& operator=(const EndpointState&) = delete;

  SecretKey secret_key;
  std::shared_ptr<SocketHandle> socket;  // dropping the last one without close aborts the socket
  std::shared_ptr<const tls::IdentityTlsConfig> client_tls;
  std::shared_ptr<quorvel::quic::TokenStore> token_store = std::make_shared<quorvel::quic::TokenStore>();
  TransportConfig transport_config;
  std::vector<std::string> alpns;
  bool keylog = false;
  EndpointHooksList hooks;
  std::shared_ptr<const RelayTlsConfig> relay_tls;
  // The resolver, swapped for a fresh one by the socket actor after a major link change; shared with it.
  std::shared_ptr<std::atomic<std::shared_ptr<DnsResolver>>> dns;
  std::shared_ptr<PathSelector> path_selector;
  std::optional<std::string> user_data;
  std::optional<std::string> proxy_url;
  std::shared_ptr<SocketMetrics> metrics;
  // Lookup tables among the address-lookup services, asked before every dial (the remote actor does not ask
  // lookup services yet).
  std::vector<std::shared_ptr<const StaticAddressLookup>> static_lookups;
};

// Completes a connection whose handshake finished: identity, protocol, registration with the socket, hooks.
boost::asio::awaitable<std::expected<Connection, ConnectingError>> complete_connection(
    std::shared_ptr<EndpointState> ep, quorvel::quic::Connection conn, quorvel::quic::Side side);

}  // namespace zevo::detail
