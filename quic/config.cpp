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

std::array<std::uint8_t, 32> ServerConfig::random_token_key() {
  std::array<std::uint8_t, 32> k;
  gnutls_rnd(GNUTLS_RND_KEY, k.data(), k.size());
  return k;
}

}  // namespace quorvel::quic
