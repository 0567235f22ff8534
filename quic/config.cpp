#include "quic/config.hpp"

#include <gnutls/crypto.h>

namespace quorvel::quic {

void TokenStore::insert(const SocketAddr& server, std::vector<std::uint8_t> token) {
  std::lock_guard lock(mutex_);
  tokens_[server] = std::move(token);
}

std::optional<std::vector<std::uint8_t>> TokenStore::take(const SocketAddr& server) {
  std::lock_guard lock(mutex_);
  auto it = tokens_.find(server);
  if (it == tokens_.end()) return std::nullopt;
  auto t = std::move(it->second);
  tokens_.erase(it);  // a token is used once (RFC 9000 section 8.1.3)
  return t;
}

std::size_t TokenStore::size() const {
  std::lock_guard lock(mutex_);
  return tokens_.size();
}

std::optional<std::string> TransportConfig::invalid_reason() const {
  // Fixed by RFC 9000: QUIC needs 1200-byte datagrams (section 14), a UDP payload is at most 65527 bytes, and a peer
  // must accept at least two connection ids (section 18.2).
  if (max_tx_udp_payload_size < 1200 || max_tx_udp_payload_size > 65527) return "max_tx_udp_payload_size";
  if (max_udp_payload_size < 1200 || max_udp_payload_size > 65527) return "max_udp_payload_size";
  if (active_connection_id_limit < 2) return "active_connection_id_limit";
  if (initial_rtt <= Duration::zero()) return "initial_rtt";
  if (handshake_timeout <= Duration::zero()) return "handshake_timeout";
  if (max_idle_timeout < Duration::zero()) return "max_idle_timeout";
  if (keep_alive_interval && *keep_alive_interval <= Duration::zero()) return "keep_alive_interval";
  if (stream_receive_window == 0 || receive_window == 0 || send_window == 0) return "window";
  return std::nullopt;
}

std::array<std::uint8_t, 32> ServerConfig::random_token_key() {
  std::array<std::uint8_t, 32> k;
  gnutls_rnd(GNUTLS_RND_KEY, k.data(), k.size());
  return k;
}

}  // namespace quorvel::quic
