#pragma once

// The relay servers an endpoint may use, keyed by URL, ordered by URL text. Built once and
// only read afterwards; copies share the same map.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "zevo-base/src/relay_url.hpp"

namespace zevo::relay {

struct RelayQuicConfig {
  std::uint16_t port = 0;  // UDP port of the relay's QUIC address-discovery service
  std::string debug() const;
  friend bool operator==(const RelayQuicConfig&, const RelayQuicConfig&) = default;
};

struct RelayConfig {
  RelayUrl url;
  std::optional<RelayQuicConfig> quic;
  std::optional<std::string> auth_token;  // sent as a bearer token; never shown

  // "RelayConfig { url: RelayUrl(..), quic: Some(RelayQuicConfig { port: 7842 }), auth_token: Some(<set>) }"
  std::string debug() const;
};

class RelayMap {
 public:
  RelayMap();
  // One entry per URL; a later config for the same URL replaces the earlier.
  explicit RelayMap(std::vector<RelayConfig> relays);

  // The shared config stored under exactly this URL text.
  std::shared_ptr<const RelayConfig> get(const RelayUrl& url) const;
  // Snapshots in URL-text order.
  std::vector<std::shared_ptr<const RelayConfig>> relays() const;
  std::vector<RelayUrl> urls() const;
  std::size_t len() const;
  bool is_empty() const;
  std::string debug() const;

 private:
  struct Shared {
    mutable std::shared_mutex lock;  // guards relays
    std::map<RelayUrl, std::shared_ptr<const RelayConfig>> relays;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace zevo::relay
