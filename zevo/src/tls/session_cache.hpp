#pragma once

// Resumption state on both sides: the dialer's cache of session tickets, by server name, and
// the acceptor's ticket key.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gnutls/gnutls.h>

namespace zevo::tls {

// Tickets the dialer received, each used at most once (TLS 1.3 tickets are single-use, so a
// passive observer cannot link two connections by their ticket). Any thread.
class SessionCache {
 public:
  explicit SessionCache(std::size_t capacity) : capacity_(capacity) {}

  // Keeps `data` (GnuTLS session data) for `server_name`; the oldest ticket goes when full.
  void insert(std::string_view server_name, std::vector<std::uint8_t> data);
  // The newest ticket for `server_name`, removed from the cache.
  std::optional<std::vector<std::uint8_t>> take(std::string_view server_name);
  std::size_t size() const;

 private:
  struct Entry {
    std::string server_name;
    std::vector<std::uint8_t> data;
  };
  const std::size_t capacity_;
  mutable std::mutex mutex_;  // guards entries_
  std::list<Entry> entries_;  // oldest first
};

// The key with which an acceptor seals its session tickets; random per configuration, so
// tickets never outlive the endpoint that issued them.
class TicketKey {
 public:
  static std::shared_ptr<const TicketKey> generate();
  ~TicketKey();
  TicketKey(const TicketKey&) = delete;
  TicketKey& operator=(const TicketKey&) = delete;

  const gnutls_datum_t& datum() const { return key_; }

 private:
  TicketKey() = default;
  gnutls_datum_t key_{};
};

}  // namespace zevo::tls
