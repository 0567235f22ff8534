/*
 * Speaks the relay's WebSocket protocol with blocking calls, so that a test can look at the raw
 * answers. The constructor opens the TCP connection, tunnels it through a proxy if asked and adds
 * TLS; upgrade then does the WebSocket handshake, and read_frame, write_frame and authenticate
 * work only after it has succeeded. Impl holds either a plain or a TLS stream, and visit hands the
 * live one to a generic lambda. http_get shares the URL, TCP and TLS helpers but uses a connection
 * of its own.
 */
#include "testing/relay/tests/raw_relay_client.hpp"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <stdexcept>

#include "zevo-relay/src/protos/common.hpp"
#include "zevo-relay/src/protos/handshake.hpp"

namespace quorvel::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Generous for a loaded machine; a fixture that stays silent this long is broken.
constexpr int read_timeout_seconds = 15;

void set_read_timeout(tcp::socket& socket) {
  timeval timeout{read_timeout_seconds, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

tcp::socket connect_tcp(asio::io_context& io, const BaseUrl& url) {
  tcp::resolver resolver(io);
  tcp::socket socket(io);
  // Tries the resolved addresses in order until one accepts, and throws when none does.
  asio::connect(socket, resolver.resolve(url.host, url.port));
  set_read_timeout(socket);
  return socket;
}

asio::ssl::context client_context(const std::string& ca_file) {
  asio::ssl::context context(asio::ssl::context::tls_client);
  // Without a CA file nothing is loaded as trusted while verification stays on, so a TLS handshake
  // then fails instead of accepting an unknown certificate.
  if (!ca_file.empty()) context.load_verify_file(ca_file);
  context.set_verify_mode(asio::ssl::verify_peer);
  return context;
}

void start_tls(asio::ssl::stream<tcp::socket>& tls, const std::string& host) {
  // The server name and the name check both have to be in place before the handshake that uses
  // them.
  SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());
  tls.set_verify_callback(asio::ssl::host_name_verification(host));
  tls.handshake(asio::ssl::stream_base::client);
}

}  // namespace

BaseUrl parse_base_url(const std::string& url) {
  BaseUrl out;
  std::string rest;
  if (url.starts_with("https://")) {
    out.tls = true;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    throw std::invalid_argument("not an http(s) URL: " + url);
  }
  rest = rest.substr(0, rest.find('/'));
  const auto colon = rest.rfind(':');
  out.host = rest.substr(0, colon);
  out.port = rest.substr(colon + 1);
  if (out.host.starts_with('[')) out.host = out.host.substr(1, out.host.size() - 2);
  return out;
}

// Members are destroyed in reverse order, so the streams go before the TLS context and the
// io_context they use. Keep the streams last.
struct RawRelayClient::Impl {
  asio::io_context io;
  std::optional<asio::ssl::context> tls_context;
  BaseUrl url;
  std::unique_ptr<websocket::stream<tcp::socket>> plain;
  std::unique_ptr<websocket::stream<asio::ssl::stream<tcp::socket>>> tls;

  template <class F>
  decltype(auto) visit(F&& f) {
    // Both returns have to deduce the same type, so a lambda given to visit must have one result
    // type for either stream.
    if (tls) return f(*tls);
    return f(*plain);
  }
};

RawRelayClient::RawRelayClient(const std::string& relay_url, const std::string& ca_file, zevo::SecretKey key,
                               const std::string& proxy_url)
    : key_(std::move(key)), impl_(std::make_unique<Impl>()) {
  impl_->url = parse_base_url(relay_url);
  tcp::socket socket = connect_tcp(impl_->io, proxy_url.empty() ? impl_->url : parse_base_url(proxy_url));
  if (!proxy_url.empty()) {
    const std::string authority = impl_->url.host + ":" + impl_->url.port;
    http::request<http::empty_body> connect{http::verb::connect, authority, 11};
    connect.set(http::field::host, authority);
    http::write(socket, connect);
    // The relay speaks only after the upgrade request, so nothing can follow this head.
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> parser;
    // What follows a proxy's CONNECT answer belongs to the tunnel, so the parser must not expect a
    // body.
    parser.skip(true);
    http::read_header(socket, buffer, parser);
    // Integer division accepts the whole 2xx class: 204 gives 2 and goes on, 407 gives 4 and
    // throws.
    if (parser.get().result_int() / 100 != 2) {
      throw std::runtime_error("proxy answered " + std::to_string(parser.get().result_int()));
    }
  }
  if (impl_->url.tls) {
    impl_->tls_context.emplace(client_context(ca_file));
    impl_->tls =
        std::make_unique<websocket::stream<asio::ssl::stream<tcp::socket>>>(std::move(socket), *impl_->tls_context);
    start_tls(impl_->tls->next_layer(), impl_->url.host);
  } else {
    impl_->plain = std::make_unique<websocket::stream<tcp::socket>>(std::move(socket));
  }
}

RawRelayClient::~RawRelayClient() = default;

tcp::socket& RawRelayClient::tcp() {
  return impl_->visit([](auto& ws) -> tcp::socket& { return beast::get_lowest_layer(ws); });
}

RawRelayClient::UpgradeResult RawRelayClient::upgrade(const UpgradeRequest& request) {
  UpgradeResult result;
  std::optional<std::string> key_export = request.key_export_override;
  // An override wins over the computed value, also without TLS. The computed one needs a finished
  // TLS handshake, which the constructor has done by now.
  if (!key_export && request.key_export_header && impl_->url.tls) {
    auto& tls = impl_->tls->next_layer();
    std::array<std::uint8_t, zevo::relay::KEY_EXPORT_LENGTH> exported{};
    const auto context = key_.public_key().as_bytes();
    // Both ends of a TLS session derive the same bytes from the same label and context, so the
    // header is bound to this connection and this key. If the export fails, the upgrade goes out
    // without the header.
    if (SSL_export_keying_material(tls.native_handle(), exported.data(), exported.size(),
                                   zevo::relay::KEY_EXPORT_LABEL.data(), zevo::relay::KEY_EXPORT_LABEL.size(),
                                   context.data(), context.size(), 1) == 1) {
      key_export = zevo::relay::encode_client_auth_header(zevo::relay::key_material_client_auth(key_, exported));
    }
  }
  impl_->visit([&](auto& ws) {
    // The decorator refers to `request` and `key_export`, which live until the handshake below has
    // used them. An unset optional leaves its header out.
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& upgrade) {
      if (request.protocols) upgrade.set(http::field::sec_websocket_protocol, *request.protocols);
      if (request.authorization) upgrade.set(http::field::authorization, *request.authorization);
      if (key_export) upgrade.set(zevo::relay::CLIENT_AUTH_HEADER, *key_export);
    }));
    ws.read_message_max(2 * 1024 * 1024);
    ws.binary(true);
    boost::system::error_code error;
    ws.handshake(result.response, impl_->url.host + ":" + impl_->url.port, "/relay", error);
    if (error) result.error = error.message();
    return 0;
  });
  return result;
}

std::expected<RawRelayClient::Frame, std::string> RawRelayClient::read_frame() {
  return impl_->visit([&](auto& ws) -> std::expected<Frame, std::string> {
    for (;;) {
      // A fresh buffer for each pass, or the bytes of a skipped text message would stand in front
      // of the next frame.
      beast::flat_buffer buffer;
      boost::system::error_code error;
      ws.read(buffer, error);
      if (error) return std::unexpected(error.message());
      if (ws.got_text()) {
        ++skipped_text_;
        continue;
      }
      const auto* data = static_cast<const std::uint8_t*>(buffer.data().data());
      return Frame(data, data + buffer.size());
    }
  });
}

void RawRelayClient::write_frame(const Frame& frame) {
  impl_->visit([&](auto& ws) {
    ws.write(asio::buffer(frame));
    return 0;
  });
}

std::expected<RawRelayClient::Frame, std::string> RawRelayClient::authenticate() {
  // A first frame that is not a challenge is returned as it came, which is the case when the relay
  // gives its verdict at once. Otherwise the payload behind the type byte is signed and the
  // following frame is returned. A value means that a frame arrived, not that the relay agreed, so
  // callers must look at its first byte.
  auto first = read_frame();
  if (!first) return first;
  if (first->empty() || (*first)[0] != static_cast<std::uint8_t>(zevo::relay::FrameType::ServerChallenge)) return first;
  auto challenge = zevo::relay::decode_server_challenge(std::span<const std::uint8_t>(*first).subspan(1));
  if (!challenge) return std::unexpected("bad challenge: " + challenge.error().text);
  write_frame(zevo::relay::encode_client_auth(zevo::relay::sign_challenge(key_, *challenge)));
  return read_frame();
}

std::expected<http::response<http::string_body>, std::string> http_get(
    const std::string& base_url, const std::string& target,
    const std::vector<std::pair<std::string, std::string>>& headers, const std::string& ca_file) {
  // Bad URLs and failures to connect, verify or read all arrive here as exceptions and leave as
  // error text, so http_get does not throw them as the RawRelayClient constructor does.
  try {
    asio::io_context io;
    const BaseUrl url = parse_base_url(base_url);
    http::request<http::empty_body> request{http::verb::get, target, 11};
    request.set(http::field::host, url.host);
    for (const auto& [name, value] : headers) request.set(name, value);
    request.keep_alive(false);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    tcp::socket socket = connect_tcp(io, url);
    if (url.tls) {
      asio::ssl::context context = client_context(ca_file);
      asio::ssl::stream<tcp::socket> tls(std::move(socket), context);
      start_tls(tls, url.host);
      http::write(tls, request);
      http::read(tls, buffer, response);
    } else {
      http::write(socket, request);
      http::read(socket, buffer, response);
    }
    return response;
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace quorvel::testing
