/*
 * Sends one GET over a new connection, directly or through an HTTP proxy, and returns the status,
 * headers and latency of the reply. http_get checks the proxy, scheme and TLS settings before it
 * touches the network, connect_to opens the socket to the proxy or the origin, and exchange then
 * speaks HTTP over plain TCP or TLS. Redirects are not followed, and a status outside 2xx is a
 * result, not an error. Failures come back as values, but an aborted operation is thrown, so
 * throw_if_aborted must run before an error code is read as a failure.
 */
#include "zevo/src/net_report/reportgen/http_get.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/host_type.hpp>
#include <boost/url/parse.hpp>

#include <openssl/ssl.h>

#include <strings.h>

#include "zevo-dns/src/dns/staggered.hpp"

namespace zevo::net_report {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Result = std::expected<HttpHead, HttpGetError>;

// A stopped operation (deadline, cancellation) ends the GET as cancelled, not as a failed request.
void throw_if_aborted(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// The connect flag marks failures on the way to the peer: name lookup, TCP connect and proxy
// tunnel. A failed TLS handshake is not marked.
HttpGetError request_error(std::string detail, bool connect = false) {
  return HttpGetError{HttpGetError::Kind::Request, connect, std::move(detail)};
}

struct Authority {
  std::string host;  // without brackets
  std::uint16_t port = 0;
};

std::optional<Authority> authority_of(const boost::urls::url& u, std::uint16_t default_port) {
  Authority a;
  switch (u.host_type()) {
    case boost::urls::host_type::none: return std::nullopt;
    case boost::urls::host_type::ipv4: a.host = u.host_ipv4_address().to_string(); break;
    // Written without brackets, the form passed to the lookup and the certificate check; the
    // CONNECT request puts them back.
    case boost::urls::host_type::ipv6: a.host = u.host_ipv6_address().to_string(); break;
    default: a.host = u.host();
  }
  if (a.host.empty()) return std::nullopt;
  a.port = u.has_port() ? u.port_number() : default_port;
  return a;
}

asio::awaitable<std::expected<tcp::socket, HttpGetError>> connect_to(const Authority& to,
                                                                     std::shared_ptr<DnsResolver> resolver) {
  auto addrs = co_await http_client_resolve(std::move(resolver), to.host);
  if (!addrs) co_return std::unexpected(request_error("dns error: " + addrs.error().message(), true));
  auto ex = co_await asio::this_coro::executor;
  std::string last = "no address found";
  for (auto a : *addrs) {
    a.port(to.port);
    // Addresses are tried in turn, with a new socket for each attempt. The first success wins,
    // otherwise the last failure is reported.
    tcp::socket s(ex);
    boost::system::error_code ec;
    co_await s.async_connect(a, asio::redirect_error(asio::use_awaitable, ec));
    // Without this, a deadline would look like one bad address and the loop would try the next.
    throw_if_aborted(ec);
    if (!ec) co_return std::move(s);
    last = "connect to " + a.address().to_string() + ": " + ec.message();
  }
  co_return std::unexpected(request_error(last, true));
}

template <class Stream>
asio::awaitable<Result> exchange(Stream& stream, std::string target, const std::string& host_header,
                                 const std::vector<std::pair<std::string, std::string>>& extra,
                                 std::chrono::steady_clock::time_point started, std::size_t drain_limit) {
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host_header);
  // A field of the same name is replaced, so an extra Host header would override the one set
  // above.
  for (const auto& [k, v] : extra) req.set(k, v);
  boost::system::error_code ec;
  co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
  throw_if_aborted(ec);
  if (ec) co_return std::unexpected(request_error("sending the request: " + ec.message()));
  // Reading the head may pull in the first body bytes, so the body reads below must go on with the
  // same buffer.
  boost::beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  // Lifts Beast's default limit, which would make a large body an error; drain_limit bounds the
  // reading instead.
  parser.body_limit(boost::none);
  co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  throw_if_aborted(ec);
  if (ec) co_return std::unexpected(request_error("reading the response head: " + ec.message()));
  HttpHead head;
  // Counts from the start of http_get, so lookup, connect, tunnel and TLS are included, while body
  // reading is not.
  head.latency = std::max(std::chrono::steady_clock::now() - started, std::chrono::steady_clock::duration::zero());
  head.status = parser.get().result_int();
  for (const auto& f : parser.get()) head.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  if (head.status < 200 || head.status > 299 || drain_limit == 0) co_return head;
  std::size_t read = 0;
  char chunk[4096];
  // The limit is checked between reads, so it can be passed by part of a chunk: with 5000, a first
  // read of 4096 leads to another and up to 8192 in all.
  while (!parser.is_done() && read < drain_limit) {
    parser.get().body().data = chunk;
    parser.get().body().size = sizeof chunk;
    co_await http::async_read_some(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    throw_if_aborted(ec);
    // The parser lowers size to the space left: after 1000 bytes it is 3096, and 4096 - 3096 adds
    // 1000. need_buffer then just means that the chunk is full.
    read += sizeof chunk - parser.get().body().size;
    if (ec == http::error::need_buffer) continue;
    if (ec) break;  // a body that fails after the head changes nothing
  }
  co_return head;
}

}  // namespace

std::optional<std::string> HttpHead::header(std::string_view name) const {
  // Gives the first match, ignoring case. Comparing lengths first keeps a mere prefix from
  // matching and bounds strncasecmp, as a string_view need not end in a null byte.
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return std::nullopt;
}

std::optional<std::string> reason_phrase(unsigned status) {
  auto text = http::obsolete_reason(static_cast<http::status>(status));
  // A code without a known phrase, such as 299, gives none, while 204 gives "No Content".
  if (text == "<unknown-status>" || http::to_status_class(status) == http::status_class::unknown ||
      http::int_to_status(status) == http::status::unknown)
    return std::nullopt;
  return std::string(text);
}

asio::awaitable<Result> http_get(boost::urls::url url, std::vector<std::pair<std::string, std::string>> extra,
                                 dns::WebTlsConfig tls, std::optional<std::string> proxy_url,
                                 std::shared_ptr<DnsResolver> resolver, std::size_t drain_limit) {
  const auto started = std::chrono::steady_clock::now();
  std::optional<Authority> proxy;
  if (proxy_url) {
    auto p = boost::urls::parse_absolute_uri(*proxy_url);
    if (!p || p->scheme() != "http")
      co_return std::unexpected(HttpGetError{HttpGetError::Kind::CreateClient, false,
                                             "unsupported proxy URL (only http:// proxies are supported)"});
    proxy = authority_of(boost::urls::url(*p), 80);
    if (!proxy)
      co_return std::unexpected(HttpGetError{HttpGetError::Kind::CreateClient, false, "proxy URL without a host"});
  }
  const std::string scheme(url.scheme());
  const bool secure = scheme == "https";
  if (!secure && scheme != "http") co_return std::unexpected(request_error("URL scheme is not allowed"));
  std::shared_ptr<asio::ssl::context> ctx;
  if (secure) {
    auto c = dns::make_web_tls_context(tls);
    if (!c) co_return std::unexpected(HttpGetError{HttpGetError::Kind::CreateClient, false, "TLS configuration"});
    ctx = *c;
  }
  auto to = authority_of(url, secure ? 443 : 80);
  if (!to) co_return std::unexpected(request_error("URL without a host"));
  // The Host text leaves out the scheme's default port: https on 443 sends the bare host, https on
  // 8443 sends host and port.
  const bool default_port = to->port == (secure ? 443 : 80);
  std::string host_text(url.encoded_host_and_port());
  if (default_port) host_text = std::string(url.encoded_host());
  std::string target(url.encoded_target());
  if (target.empty()) target = "/";

  auto sock = co_await connect_to(proxy ? *proxy : *to, resolver);
  if (!sock) co_return std::unexpected(sock.error());
  if (!secure) {
    // A forwarding proxy takes the absolute form.
    if (proxy) target = scheme + "://" + host_text + target;
    co_return co_await exchange(*sock, target, host_text, extra, started, drain_limit);
  }
  if (proxy) {
    // A colon in the host means an IPv6 literal, which needs brackets to set the port apart.
    const std::string authority = (to->host.find(':') != std::string::npos ? "[" + to->host + "]" : to->host) + ":" +
                                  std::to_string(to->port);
    http::request<http::empty_body> r{http::verb::connect, authority, 11};
    r.set(http::field::host, authority);
    boost::system::error_code ec;
    co_await http::async_write(*sock, r, asio::redirect_error(asio::use_awaitable, ec));
    throw_if_aborted(ec);
    boost::beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    // What follows the head of a successful CONNECT reply is tunnel traffic, so the parser must
    // not expect a body.
    parser.skip(true);
    if (!ec) co_await http::async_read_header(*sock, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    throw_if_aborted(ec);
    if (ec) co_return std::unexpected(request_error("proxy tunnel: " + ec.message(), true));
    if (parser.get().result_int() != 200)
      co_return std::unexpected(
          request_error("proxy tunnel refused with status " + std::to_string(parser.get().result_int()), true));
  }
  asio::ssl::stream<tcp::socket> stream(std::move(*sock), *ctx);
  // SNI carries host names, not IP literals, so it is set for names alone.
  if (url.host_type() == boost::urls::host_type::name) SSL_set_tlsext_host_name(stream.native_handle(), to->host.c_str());
  // Must be set before the handshake, when the certificate is examined. It takes the origin's host
  // even when the socket leads to a proxy.
  stream.set_verify_callback(asio::ssl::host_name_verification(to->host));
  boost::system::error_code ec;
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  throw_if_aborted(ec);
  if (ec) co_return std::unexpected(request_error("TLS handshake: " + ec.message()));
  co_return co_await exchange(stream, target, host_text, extra, started, drain_limit);
}

}  // namespace zevo::net_report
