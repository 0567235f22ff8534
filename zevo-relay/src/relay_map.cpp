#include "zevo-relay/src/relay_map.hpp"

#include <mutex>

#include <fmt/format.h>

namespace zevo::relay {

std::string RelayQuicConfig::debug() const { return fmt::format("RelayQuicConfig {{ port: {} }}", port); }

std::string RelayConfig::debug() const {
  return fmt::format("RelayConfig {{ url: {}, quic: {}, auth_token: {} }}", url.debug(),
                     quic ? "Some(" + quic->debug() + ")" : std::string("None"),
                     auth_token ? "Some(<set>)" : "None");
}

RelayMap::RelayMap() : shared_(std::make_shared<Shared>()) {}

RelayMap::RelayMap(std::vector<RelayConfig> relays) : RelayMap() {
  for (auto& relay : relays) {
    auto url = relay.url;
    shared_->relays.insert_or_assign(std::move(url), std::make_shared<const RelayConfig>(std::move(relay)));
  }
}

std::shared_ptr<const RelayConfig> RelayMap::get(const RelayUrl& url) const {
  std::shared_lock lock(shared_->lock);
  auto it = shared_->relays.find(url);
  return it == shared_->relays.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<const RelayConfig>> RelayMap::relays() const {
  std::shared_lock lock(shared_->lock);
  std::vector<std::shared_ptr<const RelayConfig>> out;
  for (const auto& [url, config] : shared_->relays) out.push_back(config);
  return out;
}

std::vector<RelayUrl> RelayMap::urls() const {
  std::shared_lock lock(shared_->lock);
  std::vector<RelayUrl> out;
  for (const auto& [url, config] : shared_->relays) out.push_back(url);
  return out;
}

std::size_t RelayMap::len() const {
  std::shared_lock lock(shared_->lock);
  return shared_->relays.size();
}

bool RelayMap::is_empty() const { return len() == 0; }

std::string RelayMap::debug() const {
  std::shared_lock lock(shared_->lock);
  std::string entries;
  for (const auto& [url, config] : shared_->relays) {
    if (!entries.empty()) entries += ", ";
    entries += url.debug() + ": " + config->debug();
  }
  return fmt::format("RelayMap {{ relays: RwLock {{ data: {{{}}} }} }}", entries);
}

}  // namespace zevo::relay
