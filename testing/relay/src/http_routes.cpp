/*
 * Answers the relay's plain HTTP requests: a captive-portal probe, a ping with scripted status and
 * size, and 404 for the rest. The router reduces the target to its path, lets one branch build the
 * response, then applies keep-alive and payload framing and prints an event.
 */
#include "testing/relay/src/http_routes.hpp"

#include "testing/relay/src/events.hpp"

namespace quorvel::testing {
namespace {

namespace http = boost::beast::http;

// Fixed by the captive-portal check.
constexpr std::string_view challenge_header = "X-Zevo-Challenge";
constexpr std::string_view response_header = "x-zevo-response";

HttpResponse generate_204(const RelayOptions& options, const HttpRequest& request) {
  HttpResponse response{options.portal == PortalMode::Status200 ? http::status::ok : http::status::no_content,
                        request.version()};
  // The challenge is echoed behind a prefix: "abc" comes back as "response abc", or as "RESPONSE
  // abc" in WrongCase mode. A request without a challenge gets no such header.
  const auto challenge = request.find(challenge_header);
  if (challenge != request.end() && options.portal != PortalMode::NoHeader) {
    const std::string prefix = options.portal == PortalMode::WrongCase ? "RESPONSE " : "response ";
    response.set(response_header, prefix + std::string(challenge->value()));
  }
  if (options.portal == PortalMode::Status200) {
    response.set(http::field::content_type, "text/html");
    response.body() = "<html><body>Please log in</body></html>";
  }
  return response;
}

}  // namespace

// The result is a view into the request's own target, so the request must outlive it.
std::string_view target_path(const HttpRequest& request) {
  std::string_view target(request.target().data(), request.target().size());
  // The absolute form that a client sends through a forwarding proxy (RFC 9112, section 3.2.2).
  if (const auto scheme_end = target.find("://"); scheme_end != target.npos && !target.starts_with('/')) {
    const auto path_start = target.find('/', scheme_end + 3);
    target = path_start == target.npos ? std::string_view("/") : target.substr(path_start);
  }
  // Cuts the query off; without a "?" the count is npos and the whole path stays.
  return target.substr(0, target.find('?'));
}

HttpResponse http_route(const RelayOptions& options, const HttpRequest& request) {
  const std::string_view path = target_path(request);
  HttpResponse response;
  if (request.method() == http::verb::get && path == "/generate_204") {
    response = generate_204(options, request);
  } else if (request.method() == http::verb::get && path == "/ping") {
    response = HttpResponse{static_cast<http::status>(options.ping_status), request.version()};
    response.set(http::field::content_type, "text/plain");
    response.body() = std::string(options.ping_body, 'x');
  } else {
    response = HttpResponse{http::status::not_found, request.version()};
    response.body() = "not found";
  }
  // Set after the branches because each of them replaces the whole response.
  response.keep_alive(request.keep_alive());
  // A 204 carries no Content-Length (RFC 9110, section 8.6).
  if (response.result() != http::status::no_content) response.prepare_payload();
  print_event("http method={} path={} status={}", std::string_view(request.method_string()), path,
              response.result_int());
  return response;
}

}  // namespace quorvel::testing
