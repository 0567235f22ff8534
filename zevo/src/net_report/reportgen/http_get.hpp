// One GET of the report generator's probes on a fresh connection: the staggered resolver for names, TLS for
// https, an optional HTTP proxy (CONNECT for https, the absolute form for http). No time limit of its own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zevo-dns/src/dns/resolver.hpp"
#include "zevo-dns/src/dns/http_client.hpp"

namespace zevo::net_report {

struct HttpHead {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::nanoseconds latency{0};  // from the start of the request until the head had arrived
  // The first value of the header, by case-insensitive name.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpGetError {
  enum class Kind { CreateClient, Request };
  Kind kind;
  bool connect_failed = false;  // Request: no connection (name resolution or TCP connect)
  std::string detail;
};

// GET `url` with `extra_headers`; for a 2xx answer the body is read and dropped until it ends, at least
// `drain_limit` bytes were read, or reading fails.
boost::asio::awaitable<std::expected<HttpHead, HttpGetError>> http_get(
    boost::urls::url url, std::vector<std::pair<std::string, std::string>> extra_headers,
    dns::WebTlsConfig tls, std::optional<std::string> proxy_url, std::shared_ptr<DnsResolver> resolver,
    std::size_t drain_limit);

// The standard reason phrase of a status code; none for a code without one.
std::optional<std::string> reason_phrase(unsigned status);

}  // namespace zevo::net_report
