/*
 * Opens a tunnel by connecting to the proxy, adding TLS if its scheme calls for it, sending a
 * CONNECT request and reading the head of the answer. build_connect_request() takes the
 * destination from the relay URL and the credentials from the proxy URL. The stream is moved from
 * layer to layer, so each step owns the connection and an early return drops it. The result is a
 * prefixed stream that first replays what was read beyond the answer's head.
 */
#include "zevo-relay/src/client/tls/proxy.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "rt/log.hpp"
#include "zevo-base/src/codec/base64.hpp"
#include "zevo-relay/src/client/tls/tls_config.hpp"

namespace zevo::relay {
namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {
constexpr std::string_view target = "zevo_relay::client::tls";

// Gives 0 to 15 for a hex digit of either case and -1 for other characters, so callers can test
// the sign to tell a bad escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Cause beast_cause(const boost::system::error_code& ec) { return Cause{ec.message(), {}, {}}; }
}  // namespace

// Makes a single pass, so decoded bytes are not decoded again: "%2541" becomes "%41", not "A". A
// plus sign is kept as it is.
std::string percent_decode_lenient(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" has size 3 and passes at i = 0, since 2 < 3,
    // while a trailing "%4" is copied through unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%41" this is 4 * 16 + 1 = 65, the letter A. The loop's own increment steps over the
        // first of the three characters, so only two are added here.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::expected<ConnectRequest, DialError> build_connect_request(boost::urls::url_view proxy_url,
                                                               boost::urls::url_view relay_url) {
  const auto host = url_host_text(relay_url);
  if (host.empty()) return std::unexpected(DialError::invalid_url(std::string(relay_url.buffer())));
  const auto port = url_port(relay_url);
  if (!port) return std::unexpected(DialError::invalid_target_port());
  // The target of a CONNECT is host and port alone, such as relay.example:443, without scheme or
  // path. The 11 is Beast's notation for HTTP/1.1.
  ConnectRequest request(http::verb::connect, fmt::format("{}:{}", host, *port), 11);
  request.set("host", host);
  request.set("proxy-connection", "Keep-Alive");
  const std::string user(proxy_url.encoded_user());
  // Without a user no authorization is sent, even if the URL carries a password.
  if (!user.empty()) {
    QV_DEBUG(target, "setting proxy-authorization: username=" + user);
    // The parts are decoded before they are joined and encoded, because Basic authentication
    // covers the real characters and not their URL escapes. For example, user:pass is sent as
    // dXNlcjpwYXNz.
    const auto credentials = percent_decode_lenient(user) + ":" + percent_decode_lenient(proxy_url.encoded_password());
    const auto encoded = codec::base64::encode(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(credentials.data()), credentials.size()),
        codec::Padding::Pad);
    request.set("proxy-authorization", "Basic " + encoded);
  }
  return request;
}

std::string connect_request_debug(const ConnectRequest& request) {
  std::string headers;
  for (const auto& field : request) {
    if (!headers.empty()) headers += ", ";
    const std::string name(field.name_string());
    // Header names are case-insensitive, so the comparison must be too, or a differently written
    // name would put the credentials in the log.
    if (boost::beast::iequals(name, "proxy-authorization")) {
      headers += fmt::format("{:?}: Sensitive", name);
    } else {
      headers += fmt::format("{:?}: {:?}", name, std::string(field.value()));
    }
  }
  return fmt::format("Request {{ method: {}, uri: {}, version: HTTP/1.1, headers: {{{}}}, body: () }}",
                     std::string(request.method_string()), std::string(request.target()), headers);
}

asio::awaitable<std::expected<ByteStream, DialError>> dial_url_proxy(boost::urls::url_view proxy_url,
                                                                    boost::urls::url_view relay_url,
                                                                    asio::ssl::context& tls,
                                                                    std::shared_ptr<HostResolver> resolver,
                                                                    bool prefer_ipv6) {
  QV_DEBUG(target, "dial url via proxy", {"self.url", std::string(relay_url.buffer())},
           {"proxy_url", std::string(proxy_url.buffer())});
  auto tcp = co_await dial_url_direct(proxy_url, std::move(resolver), prefer_ipv6);
  if (!tcp) {
    // The direct dialer doesn't know that its URL is a proxy's, so its port error is renamed here
    // to set it apart from a bad port in the relay URL.
    if (tcp.error().kind() == DialError::Kind::InvalidTargetPort) co_return std::unexpected(DialError::proxy_invalid_target_port());
    co_return std::unexpected(std::move(tcp.error()));
  }
  ByteStream stream = ByteStream::tcp(std::move(*tcp));
  if (proxy_url.scheme() != "http") {
    const auto host = url_host_text(proxy_url);
    if (host.empty()) co_return std::unexpected(DialError::proxy_invalid_url(std::string(proxy_url.buffer())));
    if (!valid_tls_server_name(host)) co_return std::unexpected(DialError::proxy_invalid_tls_servername(host));
    // The session is made from the caller's context, which the caller must keep alive as long as
    // the returned stream.
    auto secured = co_await tls_connect(std::move(stream), tls, host);
    if (!secured) co_return std::unexpected(DialError::io(Cause{secured.error().message(), {}, {}}));
    stream = std::move(*secured);
  }
  auto request = build_connect_request(proxy_url, relay_url);
  if (!request) co_return std::unexpected(std::move(request.error()));
  QV_DEBUG(target, "Sending proxy request: " + connect_request_debug(*request));

  boost::system::error_code ec;
  co_await http::async_write(stream, *request, asio::redirect_error(asio::use_awaitable, ec));
  boost::beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  // Skipped after a failed write so that ec still holds the write's error. Only the head is read,
  // since a successful answer to CONNECT has no body; extra bytes stay in the buffer.
  if (!ec) co_await http::async_read_header(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    QV_ERROR(target, "Proxy connection failed: " + ec.message());
    co_return std::unexpected(DialError::proxy_connect(beast_cause(ec)));
  }
  const unsigned status = parser.get().result_int();
  // The whole 2xx range opens the tunnel; 407, for instance, is returned as an invalid status.
  if (status < 200 || status > 299) co_return std::unexpected(DialError::proxy_connect_invalid_status(status));
  // Whatever the proxy sent past its answer's head belongs to the tunnel.
  const auto rest = buffer.data();
  // Copied because the buffer ends with this coroutine while the tunnel lives on. One span is
  // enough, as a flat_buffer keeps its data contiguous. An empty prefix is fine: reads then go
  // straight to the connection.
  Bytes prefix = Bytes::copy_from(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(rest.data()), rest.size()));
  co_return ByteStream::prefixed(std::move(prefix), std::move(stream));
}

}  // namespace zevo::relay
