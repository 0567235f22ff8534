#include "zevo/src/portmapper/gateway.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zevo::portmapper {

namespace {

constexpr unsigned rtf_up = 0x1;       // RTF_UP
constexpr unsigned rtf_gateway = 0x2;  // RTF_GATEWAY

std::optional<std::uint32_t> hex32(std::string_view s) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}
std::optional<std::uint32_t> dec32(std::string_view s) {
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<boost::asio::ip::address_v4> parse_default_gateway(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  if (!std::getline(in, line) || line.rfind("Iface", 0) != 0) return std::nullopt;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> best;  // (metric, gateway in host order)
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string x; fields >> x;) f.push_back(x);
    // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT
    if (f.size() < 8) continue;
    auto dst = hex32(f[1]), gw = hex32(f[2]), flags = hex32(f[3]), metric = dec32(f[6]), mask = hex32(f[7]);
    if (!dst || !gw || !flags || !metric || !mask) continue;
    if (*dst != 0 || *mask != 0 || (*flags & (rtf_up | rtf_gateway)) != (rtf_up | rtf_gateway) || *gw == 0) continue;
    // The table prints the address as the raw network-order word read on a little-endian machine.
    const std::uint32_t host = ntohl(*gw);
    if (!best || *metric < best->first) best = std::pair{*metric, host};
  }
  if (!best) return std::nullopt;
  return boost::asio::ip::address_v4(best->second);
}

std::optional<boost::asio::ip::address_v4> default_gateway() {
  // /proc/net follows the network namespace of the process's first thread; the calling thread's own view is
  // under thread-self, which is what a thread moved into another namespace must read.
  std::ifstream file("/proc/thread-self/net/route");
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return parse_default_gateway(text.str());
}

}  // namespace zevo::portmapper
