/*
 * Renders endpoint data as debug text and removes duplicate addresses. The debug methods nest:
 * EndpointInfo prints its EndpointData, which prints its addresses and user data.
 */
#include "zevo-dns/src/keyrec/endpoint_info.hpp"

#include <algorithm>

namespace zevo {

namespace {
// Escapes only quotes and backslashes, so a"b prints as "a\"b"; control characters pass through
// unchanged.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}
}  // namespace

std::string UserData::debug() const { return "UserData(" + quoted(text) + ")"; }

std::vector<TransportAddr> EndpointData::dedup(std::span<const TransportAddr> addrs) {
  std::vector<TransportAddr> out;
  out.reserve(addrs.size());
  // A linear search per address needs only equality and keeps the given order; the cost is
  // quadratic, so it suits short lists.
  for (const auto& a : addrs)
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  return out;
}

std::string EndpointData::debug() const {
  std::string out = "EndpointData { addrs: [";
  for (std::size_t i = 0; i < addrs.size(); ++i) out += (i ? ", " : "") + addrs[i].debug();
  out += "], user_data: ";
  out += user_data ? "Some(" + user_data->debug() + ")" : std::string("None");
  return out + " }";
}

std::string EndpointInfo::debug() const {
  return "EndpointInfo { endpoint_id: " + endpoint_id.debug() + ", data: " + data.debug() + " }";
}

}  // namespace zevo
