/*
 * Keeps dialer tickets in one list shared by all server names, where insert appends and take
 * removes the newest match, and owns the acceptor's ticket key.
 */
#include "zevo/src/tls/session_cache.hpp"

#include <cstdlib>
#include <cstring>

namespace zevo::tls {

void SessionCache::insert(std::string_view server_name, std::vector<std::uint8_t> data) {
  // With no capacity the loop below would never end its condition and would pop from an empty
  // list.
  if (capacity_ == 0) return;
  std::lock_guard lock(mutex_);
  while (entries_.size() >= capacity_) entries_.pop_front();
  entries_.push_back(Entry{std::string(server_name), std::move(data)});
}

std::optional<std::vector<std::uint8_t>> SessionCache::take(std::string_view server_name) {
  std::lock_guard lock(mutex_);
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->server_name == server_name) {
      auto data = std::move(it->data);
      // A reverse iterator's base is one past its element, so the next one's base is the element
      // itself.
      entries_.erase(std::next(it).base());
      return data;
    }
  }
  return std::nullopt;
}

std::size_t SessionCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::shared_ptr<const TicketKey> TicketKey::generate() {
  std::shared_ptr<TicketKey> key(new TicketKey);
  if (gnutls_session_ticket_key_generate(&key->key_) < 0) {
    // Only an exhausted random source or memory makes this fail; nothing sensible can go on.
    std::abort();
  }
  return key;
}

// Wipes the key before freeing it.
TicketKey::~TicketKey() {
  if (key_.data != nullptr) {
    std::memset(key_.data, 0, key_.size);
    gnutls_free(key_.data);
  }
}

}  // namespace zevo::tls
