// One HTTP/1.1 exchange over TCP or TLS, optionally through an HTTP CONNECT proxy, with a connect limit, a
// whole-exchange limit and a response body limit. Used for DNS over HTTPS and the record service.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zevo::dns {

// Trust anchors for TLS to web servers: PEM certificates handed in, or the system's roots (SSL_CERT_FILE and
// SSL_CERT_DIR respected).
struct WebTlsConfig {
  std::optional<std::string> ca_pem;
};

// A client context that verifies the peer's chain; the host name is checked per connection.
std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> make_web_tls_context(const WebTlsConfig& config);

struct HttpLimits {
  // Our choice: a record service or DNS server that does not accept within this is as good as absent.
  std::chrono::milliseconds connect{10'000};
  // Our choice: a request that stalls after connecting must not hold its caller for ever.
  std::chrono::milliseconds whole{30'000};
  std::size_t max_body = 1 << 20;
};

struct HttpRequest {
  std::string method = "GET";
  std::string host;             // Host header, TLS server name and the name the certificate must carry
  std::uint16_t port = 443;
  bool tls = true;
  std::string target = "/";     // origin form
  std::vector<std::uint8_t> body;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct HttpProxy {
  std::vector<boost::asio::ip::tcp::endpoint> addrs;
  std::string host;
  std::uint16_t port = 0;
};

struct HttpResponse {
  unsigned status = 0;
  std::vector<std::uint8_t> body;
};

struct HttpError {
  enum class Kind {
    Connect,       // no address accepted the connection, or the connect limit passed
    Proxy,         // the proxy refused the tunnel
    Tls,           // handshake or certificate failure
    Send,          // writing the request or reading the response head failed
    Timeout,       // the whole-exchange limit passed
    Body,          // reading the body failed (head was received)
    BodyTooLarge,  // the body exceeds the limit
  };
  Kind kind;
  std::string detail;
  unsigned status = 0;  // Body, BodyTooLarge: the status of the head that came

  bool after_head() const { return kind == Kind::Body || kind == Kind::BodyTooLarge; }
  std::string message() const;
};

// `addrs` are tried in order. `tls_context` is needed when request.tls is set.
boost::asio::awaitable<std::expected<HttpResponse, HttpError>> http_exchange(
    HttpRequest request, std::vector<boost::asio::ip::tcp::endpoint> addrs,
    std::shared_ptr<boost::asio::ssl::context> tls_context, HttpLimits limits, std::optional<HttpProxy> proxy = {});

}  // namespace zevo::dns
