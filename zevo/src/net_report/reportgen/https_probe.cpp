/*
 * Times a GET of "/ping" on one relay and turns the outcome into a message for the report run.
 * https_probe_task waits out the probe's delay, then calls measure_https_latency, which sends the
 * request through http_get and sorts failures into MeasureHttpsLatencyError kinds. The task folds
 * a timeout, a failure or a latency into ProbeFinished::Regular, so a finished task always yields
 * one regular result. The functions share no state; all inputs come by value.
 */
#include <boost/url/parse.hpp>

#include "rt/log.hpp"
#include "rt/timeout.hpp"
#include "zevo/src/net_report/durations.hpp"
#include "zevo/src/net_report/reportgen/http_get.hpp"
#include "zevo/src/net_report/reportgen/probes.hpp"

namespace zevo::net_report {
namespace {

namespace asio = boost::asio;
namespace rt = quorvel::rt;
constexpr const char* kTarget = "zevo::net_report::reportgen";

}  // namespace

// A status without a standard phrase, say 599, gives "Error response from server 599 <unknown
// status code>: None".
std::string MeasureHttpsLatencyError::message() const {
  switch (kind) {
    case Kind::InvalidUrl: return "MeasureHttpsLatencyError::InvalidUrl";
    case Kind::CreateHttpClient: return "Creating HTTP client failed";
    case Kind::HttpRequest: return "HTTP request failed";
    case Kind::InvalidResponse: {
      auto phrase = reason_phrase(status);
      return "Error response from server " + std::to_string(status) + " " +
             (phrase ? *phrase : "<unknown status code>") + ": " + (phrase ? "Some(\"" + *phrase + "\")" : "None");
    }
  }
  return {};
}

std::string MeasureHttpsLatencyError::alternate() const { return join_causes(message(), causes); }

asio::awaitable<std::expected<HttpsProbeReport, MeasureHttpsLatencyError>> measure_https_latency(
    RelayUrl relay, dns::WebTlsConfig tls, std::optional<std::string> proxy_url,
    std::shared_ptr<DnsResolver> resolver) {
  using Kind = MeasureHttpsLatencyError::Kind;
  QV_TRACE(kTarget, "HTTPS probe start");
  boost::urls::url url = relay.url();
  auto ref = boost::urls::parse_relative_ref("/ping");
  if (!ref || !url.resolve(*ref))
    co_return std::unexpected(MeasureHttpsLatencyError{Kind::InvalidUrl, 0, {"cannot resolve /ping"}});
  url.remove_query();
  url.remove_fragment();
  std::vector<std::pair<std::string, std::string>> no_headers;
  auto head = co_await http_get(std::move(url), std::move(no_headers), std::move(tls), std::move(proxy_url), std::move(resolver),
                                kPingDrainLimit);
  if (!head) {
    auto kind = head.error().kind == HttpGetError::Kind::CreateClient ? Kind::CreateHttpClient : Kind::HttpRequest;
    co_return std::unexpected(MeasureHttpsLatencyError{kind, 0, {head.error().detail}});
  }
  // A redirect counts as a failure too: 302 lies outside 200 to 299 and ends as InvalidResponse.
  if (head->status < 200 || head->status > 299)
    co_return std::unexpected(MeasureHttpsLatencyError{Kind::InvalidResponse, head->status, {}});
  co_return HttpsProbeReport{std::move(relay), head->latency};
}

asio::awaitable<ProbeFinished> https_probe_task(Probe probe, dns::WebTlsConfig tls,
                                                std::optional<std::string> proxy_url,
                                                std::shared_ptr<DnsResolver> resolver,
                                                std::chrono::milliseconds deadline) {
  auto run = [](Probe probe, dns::WebTlsConfig tls, std::optional<std::string> proxy_url,
                std::shared_ptr<DnsResolver> resolver)
      -> asio::awaitable<std::expected<HttpsProbeReport, MeasureHttpsLatencyError>> {
    // The wait is inside the timed coroutine and uses up part of the deadline: a 400 ms delay
    // under a 3000 ms limit leaves 2600 ms for the request.
    if (probe.delay > Nanos::zero()) {
      QV_TRACE(kTarget, "delaying probe");
      co_await rt::sleep_for(probe.delay);
    }
    QV_TRACE(kTarget, "starting probe");
    auto r = co_await measure_https_latency(probe.relay->url, std::move(tls), std::move(proxy_url),
                                            std::move(resolver));
    QV_DEBUG(kTarget, "probe finished",
             {"report", r ? r->debug() : "Failed to run HTTPS probe: " + r.error().alternate()});
    co_return r;
  };
  auto r = co_await rt::with_timeout(deadline, run(std::move(probe), std::move(tls), std::move(proxy_url),
                                                   std::move(resolver)));
  // Two layers: an empty `r` means the deadline passed, while `*r` is the measurement's own result
  // or error.
  if (!r) co_return ProbeFinished{ProbeFinished::Regular{ProbesError{ProbesError::Kind::Timeout, {}}}};
  if (!*r) {
    // Ordered from the outermost context to the innermost cause. The log line takes element 0 as
    // the text and the rest as causes, and has to come before the vector is moved away.
    std::vector<std::string> failure{"Failed to run HTTPS probe", r->error().message()};
    failure.insert(failure.end(), r->error().causes.begin(), r->error().causes.end());
    QV_DEBUG(kTarget, "probe failed: " + join_causes(failure[0], {failure.begin() + 1, failure.end()}));
    co_return ProbeFinished{ProbeFinished::Regular{ProbesError{ProbesError::Kind::ProbeFailure, std::move(failure)}}};
  }
  co_return ProbeFinished{ProbeFinished::Regular{ProbeReport::https(std::move(**r))}};
}

}  // namespace zevo::net_report
