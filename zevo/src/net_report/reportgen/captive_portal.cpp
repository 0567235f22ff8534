/*
 * Tests whether something on the network answers in a relay's place. After a delay, one relay is
 * asked over plain HTTP, where a captive portal can step in, and the reply must have status 204
 * and echo a challenge made from the host name. captive_portal_task puts a time limit around
 * check_captive_portal and turns a timeout or an error into an empty result, so true means a
 * portal, false none found, and empty unknown.
 */
#include <boost/url/host_type.hpp>
#include <boost/url/parse.hpp>

#include "rt/log.hpp"
#include "rt/random.hpp"
#include "rt/timeout.hpp"
#include "zevo/src/net_report/durations.hpp"
#include "zevo/src/net_report/reportgen/http_get.hpp"
#include "zevo/src/net_report/reportgen/probes.hpp"

namespace zevo::net_report {
namespace {

namespace asio = boost::asio;
namespace rt = quorvel::rt;
constexpr const char* kTarget = "zevo::net_report::reportgen";

// Visible ASCII or tab only.
bool is_header_text(const std::string& v) {
  // An empty value passes here; the comparison with the expected answer rejects it.
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

}  // namespace

std::string CaptivePortalError::message() const {
  switch (kind) {
    case Kind::DnsLookup: return "CaptivePortalError::DnsLookup";
    case Kind::CreateHttpClient: return "Creating HTTP client failed";
    case Kind::HttpRequest: return "HTTP request failed";
  }
  return {};
}

std::string CaptivePortalError::alternate() const { return join_causes(message(), causes); }

asio::awaitable<std::expected<bool, CaptivePortalError>> check_captive_portal(std::shared_ptr<DnsResolver> resolver,
                                                                              relay::RelayMap relays,
                                                                              std::optional<std::string> proxy_url,
                                                                              dns::WebTlsConfig tls) {
  using Kind = CaptivePortalError::Kind;
  auto list = relays.relays();
  // Having no relay to ask counts as no portal, not as an error.
  if (list.empty()) {
    QV_TRACE(kTarget, "No suitable relay for captive portal check");
    co_return false;
  }
  // A single relay needs no random draw; with four, the bounds passed are 0 and 3.
  const auto& chosen =
      list.size() == 1 ? list.front() : list[static_cast<std::size_t>(rt::system_random().uniform_int(0, static_cast<std::int64_t>(list.size()) - 1))];
  // The host alone is taken, so a port in the relay URL is not carried over and the request goes
  // to port 80.
  std::string host(chosen->url.url().encoded_host());  // IPv6 in brackets, as the URL writes it
  const std::string challenge = "ts_" + host;
  const std::string portal_url = "http://" + host + "/generate_204";
  auto parsed = boost::urls::parse_absolute_uri(portal_url);
  if (!parsed) co_return std::unexpected(CaptivePortalError{Kind::HttpRequest, false, {"invalid portal URL"}});
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("X-Zevo-Challenge", challenge);
  boost::urls::url target(*parsed);
  // Status and headers decide the outcome, hence a drain limit of 0, which leaves the body unread.
  auto head = co_await http_get(std::move(target), std::move(headers), std::move(tls), std::move(proxy_url),
                                std::move(resolver), 0);
  if (!head) {
    // connect_failed travels along because captive_portal_task logs such failures with their first
    // cause alone.
    auto kind = head.error().kind == HttpGetError::Kind::CreateClient ? Kind::CreateHttpClient : Kind::HttpRequest;
    co_return std::unexpected(CaptivePortalError{kind, head.error().connect_failed, {head.error().detail}});
  }
  auto value = head->header("x-zevo-response");
  // For host r1 the challenge is ts_r1, and the header must read "response ts_r1" exactly.
  const bool valid = value && is_header_text(*value) && *value == "response " + challenge;
  auto phrase = reason_phrase(head->status);
  QV_TRACE(kTarget, "check_captive_portal url=" + portal_url + " status_code=" + std::to_string(head->status) + " " +
                        (phrase ? *phrase : "<unknown status code>") + " valid_response=" + (valid ? "true" : "false"));
  // A login page with status 200, a redirect, or a 204 without the right header all yield true.
  co_return !valid || head->status != 204;
}

asio::awaitable<std::optional<bool>> captive_portal_task(std::shared_ptr<DnsResolver> resolver,
                                                         relay::RelayMap relays, std::optional<std::string> proxy_url,
                                                         dns::WebTlsConfig tls, Timings timings) {
  // The delay lies outside the time limit, which covers the check alone.
  co_await rt::sleep_for(timings.captive_portal_delay);
  QV_TRACE(kTarget, "check started after " + short_duration(timings.captive_portal_delay));
  auto r = co_await rt::with_timeout(timings.captive_portal_timeout,
                                     check_captive_portal(std::move(resolver), std::move(relays),
                                                          std::move(proxy_url), std::move(tls)));
  // An empty r means the time limit was hit; a filled one still holds either an error or the
  // verdict.
  if (!r) {
    QV_DEBUG(kTarget, "probe timed out");
    co_return std::nullopt;
  }
  if (!*r) {
    const auto& e = r->error();
    if (e.connect_failed) {
      QV_DEBUG(kTarget, "check_captive_portal failed: " + (e.causes.empty() ? std::string() : e.causes.front()));
    } else {
      QV_DEBUG(kTarget, "check_captive_portal error: " + e.alternate());
    }
    co_return std::nullopt;
  }
  co_return **r;
}

}  // namespace zevo::net_report
