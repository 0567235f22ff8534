// What an endpoint publishes about itself and what lookups return: its id, its transport addresses (no
// duplicates, in the order given) and optional user data.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zevo-base/src/endpoint_addr.hpp"
#include "zevo-base/src/key.hpp"

namespace zevo {

// Fixed by the signed record: user data longer than this does not pass through it.
inline constexpr std::size_t kMaxUserDataLength = 245;

// A UTF-8 text published beside the addresses. Prints as UserData("...").
struct UserData {
  std::string text;
  std::string debug() const;
  friend bool operator==(const UserData&, const UserData&) = default;
};

struct EndpointData {
  std::vector<TransportAddr> addrs;
  std::optional<UserData> user_data;

  // The list without duplicates, the first occurrence kept.
  static std::vector<TransportAddr> dedup(std::span<const TransportAddr> addrs);
  // "EndpointData { addrs: [..], user_data: None }"
  std::string debug() const;
  friend bool operator==(const EndpointData&, const EndpointData&) = default;
};

struct EndpointInfo {
  EndpointId endpoint_id;
  EndpointData data;

  std::string debug() const;
  friend bool operator==(const EndpointInfo&, const EndpointInfo&) = default;
};

}  // namespace zevo
