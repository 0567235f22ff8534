// The socket addresses at which the endpoint can be reached without a relay.
#pragma once

#include <chrono>
#include <compare>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "rt/notify.hpp"
#include "zevo/src/socket/socket_addr.hpp"

namespace zevo {

class Socket;
struct Report;

enum class DirectAddrType { Unknown = 0, Local = 1, Qad = 2, Portmapped = 3, Qad4LocalPort = 4, Config = 5 };
const char* direct_addr_type_name(DirectAddrType t);

struct DirectAddr {
  SocketAddr addr;
  DirectAddrType typ = DirectAddrType::Unknown;
  friend auto operator<=>(const DirectAddr&, const DirectAddr&) = default;
  friend bool operator==(const DirectAddr&, const DirectAddr&) = default;
  // DirectAddr { addr: 1.2.3.4:5, typ: Local }
  std::string debug_form() const;
};

class DiscoveredDirectAddrs {
 public:
  std::set<DirectAddr> addrs() const {
    std::lock_guard lock(mutex_);
    return addrs_;
  }
  std::optional<std::chrono::steady_clock::time_point> updated_at() const {
    std::lock_guard lock(mutex_);
    return updated_at_;
  }
  // Stores the set and the time; true when the set changed.
  bool update(std::set<DirectAddr> next, std::chrono::steady_clock::time_point now);
  // Grows with every change of the set; `changed` wakes its waiters after each.
  std::uint64_t version() const {
    std::lock_guard lock(mutex_);
    return version_;
  }
  quorvel::rt::Notify& changed() { return changed_; }

 private:
  mutable std::mutex mutex_;  // guards version_, addrs_ and updated_at_
  std::uint64_t version_ = 0;
  quorvel::rt::Notify changed_;
  std::set<DirectAddr> addrs_;
  std::optional<std::chrono::steady_clock::time_point> updated_at_;
};

// Publishes the endpoint's data (home relay and direct addresses) through every address-lookup service; nothing
// when there is neither.
void publish_endpoint_data(Socket& sock);

// Recomputes the direct addresses from the port mapping, the report (when given), the local sockets and the
// interfaces, and the configured addresses; on a change logs the new set and publishes it. Returns whether it
// changed.
bool update_direct_addrs(Socket& sock, const std::optional<Report>& report);

}  // namespace zevo
