// The report generator's two kinds of task: the HTTPS latency probe of one relay and the captive-portal check.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zevo-dns/src/dns/resolver.hpp"
#include "zevo-dns/src/dns/http_client.hpp"
#include "zevo-relay/src/relay_map.hpp"
#include "zevo/src/net_report/probes.hpp"
#include "zevo/src/net_report/state.hpp"

namespace zevo::net_report {

// At most this many body bytes of a "/ping" answer are read.
inline constexpr std::size_t kPingDrainLimit = 8192;

struct MeasureHttpsLatencyError {
  enum class Kind { InvalidUrl, CreateHttpClient, HttpRequest, InvalidResponse };
  Kind kind;
  unsigned status = 0;         // InvalidResponse
  std::vector<std::string> causes;  // the URL parser's or HTTP client's text
  // "HTTP request failed", "Error response from server 404 Not Found: Some(\"Not Found\")", ...
  std::string message() const;
  // The text, then each cause after ": ".
  std::string alternate() const;
};

// Time to the response head of a GET of "/ping" on the relay's scheme, host and port.
boost::asio::awaitable<std::expected<HttpsProbeReport, MeasureHttpsLatencyError>> measure_https_latency(
    RelayUrl relay, dns::WebTlsConfig tls, std::optional<std::string> proxy_url,
    std::shared_ptr<DnsResolver> resolver);

// One probe task: its delay, then the measurement, all within `deadline` of the task's start.
boost::asio::awaitable<ProbeFinished> https_probe_task(Probe probe, dns::WebTlsConfig tls,
                                                       std::optional<std::string> proxy_url,
                                                       std::shared_ptr<DnsResolver> resolver,
                                                       std::chrono::milliseconds deadline);

struct CaptivePortalError {
  enum class Kind { DnsLookup, CreateHttpClient, HttpRequest };
  Kind kind;
  bool connect_failed = false;
  std::vector<std::string> causes;
  std::string message() const;
  std::string alternate() const;
};

// True when something other than the relay answered "http://<relay host>/generate_204"; false also without relays.
boost::asio::awaitable<std::expected<bool, CaptivePortalError>> check_captive_portal(
    std::shared_ptr<DnsResolver> resolver, relay::RelayMap relays, std::optional<std::string> proxy_url,
    dns::WebTlsConfig tls);

// The check after its delay and under its limit; none when it did not complete.
boost::asio::awaitable<std::optional<bool>> captive_portal_task(std::shared_ptr<DnsResolver> resolver,
                                                                relay::RelayMap relays,
                                                                std::optional<std::string> proxy_url,
                                                                dns::WebTlsConfig tls, Timings timings);

}  // namespace zevo::net_report
