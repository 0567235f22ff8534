/*
 * Carries out one HTTP/1.1 request per connection as a chain of coroutines. http_exchange puts the
 * whole-exchange limit around run, which connects, opens a proxy tunnel if there is a proxy, adds
 * TLS if the request wants it, and hands the resulting stream to exchange_on. Each stage reports
 * failure as an HttpError whose kind tells how far the exchange got, and apart from the connect
 * attempts the first failure ends it. Calls share nothing but the TLS context the caller passes
 * in, and the socket closes with the coroutine that owns it.
 */
#include "zevo-dns/src/dns/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/ssl.h>

#include "rt/timeout.hpp"

namespace zevo::dns {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

std::expected<std::shared_ptr<asio::ssl::context>, std::string> make_web_tls_context(const WebTlsConfig& config) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_verify_mode(asio::ssl::verify_peer, ec);
  // Certificates in ca_pem take the place of the system's roots and do not add to them, since just
  // one of the two branches runs.
  if (config.ca_pem) ctx->add_certificate_authority(asio::buffer(*config.ca_pem), ec);
  else ctx->set_default_verify_paths(ec);
  if (ec) return std::unexpected(ec.message());
  return ctx;
}

std::string HttpError::message() const {
  switch (kind) {
    case Kind::Connect: return "connect failed: " + detail;
    case Kind::Proxy: return "proxy refused the tunnel: " + detail;
    case Kind::Tls: return "TLS failure: " + detail;
    case Kind::Send: return "request failed: " + detail;
    case Kind::Timeout: return "request took longer than its limit";
    case Kind::Body: return "reading the body failed: " + detail;
    case Kind::BodyTooLarge: return "response body larger than " + detail + " bytes";
  }
  return "http error";
}

namespace {

using Result = std::expected<HttpResponse, HttpError>;

// Tries the addresses one after another and returns the first socket that connects. The limit
// counts per address, so with the default 10 seconds three silent addresses take 30 seconds, as
// long as the default whole limit. Just the last failure is reported; an empty list gives "no
// address".
asio::awaitable<std::expected<tcp::socket, HttpError>> connect_any(std::vector<tcp::endpoint> addrs,
                                                                   std::chrono::milliseconds limit) {
  auto ex = co_await asio::this_coro::executor;
  std::string last = "no address";
  for (const auto& a : addrs) {
    // A new socket per address, because the next address may be of the other family and a failed
    // or cancelled connect should leave nothing behind.
    tcp::socket s(ex);
    auto op = [&]() -> asio::awaitable<boost::system::error_code> {
      boost::system::error_code ec;
      co_await s.async_connect(a, asio::redirect_error(asio::use_awaitable, ec));
      co_return ec;
    };
    const auto started = std::chrono::steady_clock::now();
    auto r = co_await quorvel::rt::with_timeout(limit, op());
    // The stopped connect may report its own cancellation as a value.
    if (!r || (*r && std::chrono::steady_clock::now() - started >= limit)) {
      last = "connect to " + a.address().to_string() + " timed out";
      continue;
    }
    if (*r) {
      last = r->message();
      continue;
    }
    co_return std::move(s);
  }
  co_return std::unexpected(HttpError{HttpError::Kind::Connect, last});
}

// Writes the request and reads head and body from `stream`.
template <class Stream>
asio::awaitable<Result> exchange_on(Stream& stream, const HttpRequest& req, const HttpLimits& limits) {
  http::request<http::vector_body<std::uint8_t>> r;
  r.method_string(req.method);
  r.target(req.target);
  r.version(11);
  // The port goes into Host only when it is not the scheme's own: TLS on 443 sends the bare host,
  // TLS on 8443 sends host:8443.
  const bool default_port = req.port == (req.tls ? 443 : 80);
  r.set(http::field::host, default_port ? req.host : req.host + ":" + std::to_string(req.port));
  // set replaces a field of the same name, so a caller's header overrides the Host above, and of
  // duplicates the last one stays.
  for (const auto& [k, v] : req.headers) r.set(k, v);
  r.body() = req.body;
  // Derives Content-Length from the body, so it must come after the body is assigned. An empty
  // POST or PUT says Content-Length: 0, while an empty GET carries no length.
  if (!req.body.empty() || req.method == "PUT" || req.method == "POST") r.prepare_payload();
  boost::system::error_code ec;
  co_await http::async_write(stream, r, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(HttpError{HttpError::Kind::Send, ec.message()});
  // One buffer must serve both reads: the header read may already take in bytes of the body, and
  // the body read picks them up from here.
  boost::beast::flat_buffer buffer;
  http::response_parser<http::vector_body<std::uint8_t>> parser;
  parser.body_limit(limits.max_body);
  co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  // A Content-Length above the limit is refused as soon as the head is read.
  if (ec == http::error::body_limit)
    co_return std::unexpected(
        HttpError{HttpError::Kind::BodyTooLarge, std::to_string(limits.max_body), parser.get().result_int()});
  if (ec) co_return std::unexpected(HttpError{HttpError::Kind::Send, ec.message()});
  const unsigned status = parser.get().result_int();
  co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  // A body sent without Content-Length can pass the limit only here, while it arrives.
  if (ec == http::error::body_limit)
    co_return std::unexpected(HttpError{HttpError::Kind::BodyTooLarge, std::to_string(limits.max_body), status});
  if (ec) co_return std::unexpected(HttpError{HttpError::Kind::Body, ec.message(), status});
  co_return HttpResponse{status, std::move(parser.get().body())};
}

// Asks the proxy to connect to the request's host and port. After a 200 the socket carries bytes
// to that host, so run goes on as if it had connected directly. The port is written even when it
// is 443, since CONNECT takes its target as host:port.
asio::awaitable<std::expected<void, HttpError>> open_tunnel(tcp::socket& s, const HttpRequest& req) {
  const std::string authority = req.host + ":" + std::to_string(req.port);
  http::request<http::empty_body> r{http::verb::connect, authority, 11};
  r.set(http::field::host, authority);
  boost::system::error_code ec;
  co_await http::async_write(s, r, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(HttpError{HttpError::Kind::Proxy, ec.message()});
  boost::beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body
  co_await http::async_read_header(s, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(HttpError{HttpError::Kind::Proxy, ec.message()});
  if (parser.get().result_int() != 200)
    co_return std::unexpected(HttpError{HttpError::Kind::Proxy, "status " + std::to_string(parser.get().result_int())});
  co_return std::expected<void, HttpError>{};
}

// Takes its arguments by value, because the coroutine frame must keep them alive while it is
// suspended; open_tunnel and exchange_on hold references into it. With a proxy, addrs is not used:
// the proxy is given the host name instead.
asio::awaitable<Result> run(HttpRequest req, std::vector<tcp::endpoint> addrs, std::shared_ptr<asio::ssl::context> ctx,
                            HttpLimits limits, std::optional<HttpProxy> proxy) {
  auto sock = co_await connect_any(proxy ? proxy->addrs : addrs, limits.connect);
  if (!sock) co_return std::unexpected(sock.error());
  if (proxy)
    if (auto ok = co_await open_tunnel(*sock, req); !ok) co_return std::unexpected(ok.error());
  // Plain HTTP passes through the tunnel as well, so the target keeps its origin form with or
  // without a proxy.
  if (!req.tls) co_return co_await exchange_on(*sock, req, limits);
  if (!ctx) co_return std::unexpected(HttpError{HttpError::Kind::Tls, "no TLS configuration"});
  asio::ssl::stream<tcp::socket> stream(std::move(*sock), *ctx);
  // The server name and the verify callback must be in place before the handshake: the name goes
  // out in its first message, and the callback runs while the peer's chain is checked. Both use
  // the requested host, also behind a proxy.
  if (!SSL_set_tlsext_host_name(stream.native_handle(), req.host.c_str()))
    co_return std::unexpected(HttpError{HttpError::Kind::Tls, "cannot set the server name"});
  stream.set_verify_callback(asio::ssl::host_name_verification(req.host));
  boost::system::error_code ec;
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(HttpError{HttpError::Kind::Tls, ec.message()});
  co_return co_await exchange_on(stream, req, limits);
}

}  // namespace

asio::awaitable<Result> http_exchange(HttpRequest request, std::vector<tcp::endpoint> addrs,
                                      std::shared_ptr<asio::ssl::context> tls_context, HttpLimits limits,
                                      std::optional<HttpProxy> proxy) {
  // Taken before run starts, so connecting, the tunnel and the handshake all count towards the
  // whole limit.
  const auto started = std::chrono::steady_clock::now();
  auto r = co_await quorvel::rt::with_timeout(
      limits.whole, run(std::move(request), std::move(addrs), std::move(tls_context), limits, std::move(proxy)));
  // The stopped exchange may end with the error its cancellation gave; past the limit that is the timeout.
  if (!r || (!*r && std::chrono::steady_clock::now() - started >= limits.whole))
    co_return std::unexpected(HttpError{HttpError::Kind::Timeout, {}});
  co_return std::move(*r);
}

}  // namespace zevo::dns
