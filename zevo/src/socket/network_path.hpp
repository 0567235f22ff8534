// The address of one path of a connection, and the answer of a path selector.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "zevo/src/socket/base_types.hpp"
#include "zevo/src/socket/socket_addr.hpp"

namespace zevo {

struct NetworkPathIp {
  SocketAddr remote;
  std::optional<IpAddr> local;
};
struct NetworkPathRelay {
  RelayUrl url;
  EndpointId endpoint_id;
};
struct NetworkPathCustom {
  CustomAddr remote;
  std::optional<CustomAddr> local;
};
using NetworkPath = std::variant<NetworkPathIp, NetworkPathRelay, NetworkPathCustom>;

bool network_path_eq(const NetworkPath& a, const NetworkPath& b);
// Ip { remote: .., local: .. }, Relay { url: .., endpoint_id: .. }, Custom { remote: .., local: .. }.
std::string network_path_debug(const NetworkPath& p);

// Empty, or one path.
class PathSelection {
 public:
  const std::optional<NetworkPath>& path() const { return path_; }
  bool empty() const { return !path_.has_value(); }
  // Keeps the first path; a second one is ignored with a warning.
  void push(const NetworkPath& p);

 private:
  std::optional<NetworkPath> path_;
};

inline void path_selection_push(PathSelection& s, const NetworkPath& p) { s.push(p); }

}  // namespace zevo
