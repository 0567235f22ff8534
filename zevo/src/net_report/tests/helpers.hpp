// Small builders shared by the network-report tests.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "rt/log.hpp"
#include "zevo-base/src/relay_url.hpp"
#include "zevo-relay/src/relay_map.hpp"
#include "zevo/src/socket/socket_addr.hpp"

namespace zevo::net_report::testing {

// Throws on bad text, so a mistyped URL stops the test here with the parser's message.
inline RelayUrl url(const std::string& text) {
  auto u = RelayUrl::parse(text);
  if (!u) throw std::invalid_argument("not a URL: " + text + ": " + u.error());
  return *u;
}
inline std::chrono::nanoseconds ms(long long n) { return std::chrono::milliseconds(n); }
// make_address throws on malformed text; the address family follows from the text.
inline SocketAddr v4(const char* ip, std::uint16_t port) { return SocketAddr(boost::asio::ip::make_address(ip), port); }
inline SocketAddr v6(const char* ip, std::uint16_t port) { return SocketAddr(boost::asio::ip::make_address(ip), port); }

// Without `quic` the relays carry no QUIC settings at all, which differs from settings holding 0.
inline relay::RelayMap relay_map(const std::vector<std::string>& urls, bool quic = true) {
  std::vector<relay::RelayConfig> relays;
  for (const auto& u : urls)
    relays.push_back(relay::RelayConfig{url(u), quic ? std::optional(relay::RelayQuicConfig{0}) : std::nullopt, {}});
  return relay::RelayMap(std::move(relays));
}

// The log lines of one test, without time stamps; the filter is given per test.
class LogLines {
 public:
  // These log settings are global, so only one instance should exist at a time. Colour is off so
  // that escape codes cannot split the text with() searches for.
  explicit LogLines(std::string_view filter) {
    quorvel::rt::set_log_colour(false);
    quorvel::rt::set_log_filter(filter);
    quorvel::rt::set_log_output([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  // The output callback holds `this`, so it is replaced before the members are destroyed.
  ~LogLines() {
    quorvel::rt::set_log_output({});
    quorvel::rt::set_log_filter("");
  }
  // A copy would not receive lines, as the callback stays bound to the first object.
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  // Lines that hold `text`.
  std::vector<std::string> with(std::string_view text) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  // Guards lines_, since logging may happen on another thread than the test's.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace zevo::net_report::testing
