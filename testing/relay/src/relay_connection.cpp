#include "testing/relay/src/relay_connection.hpp"

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <openssl/ssl.h>

#include "testing/relay/src/events.hpp"
#include "zevo-base/src/blake3.hpp"
#include "zevo-base/src/codec/base64.hpp"
#include "zevo-base/src/codec/hex.hpp"

namespace quorvel::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::use_awaitable;

// Fixed by the protocol.
constexpr std::string_view version_1 = "zevo-relay-v1";
constexpr std::string_view version_2 = "zevo-relay-v2";
constexpr std::string_view key_export_header = "x-zevo-relay-client-auth-v1";
constexpr std::string_view key_export_label = "zevo-relay handshake v1";
constexpr std::string_view challenge_context = "zevo-relay handshake v1 challenge signature";
constexpr std::size_t key_export_length = 113;  // key, 0x40, signature, exporter suffix

// Our choice: a client's message may be up to twice the largest relay frame, so a client
// that sends too much shows up as a bad frame in the events rather than a dropped socket.
constexpr std::size_t largest_client_message = 2 * 65536;
// One byte more than the largest WebSocket payload a relay client accepts.
constexpr std::size_t oversize_message_size = 1024 * 1024 + 1;
constexpr frames::PingData relay_ping_data{'r', 'e', 'l', 'a', 'y', 'p', 'n', 'g'};

std::optional<std::array<std::uint8_t, 32>> export_keying_material(TlsSocket& tls,
                                                                    std::span<const std::uint8_t, 32> context) {
  std::array<std::uint8_t, 32> out{};
  if (SSL_export_keying_material(tls.native_handle(), out.data(), out.size(), key_export_label.data(),
                                 key_export_label.size(), context.data(), context.size(), 1) != 1) {
    return std::nullopt;
  }
  return out;
}

TlsSocket* tls_of(CorkedStream<TlsSocket>& stream) { return &stream.next_layer(); }
TlsSocket* tls_of(CorkedStream<TcpSocket>&) { return nullptr; }

std::string hex(std::span<const std::uint8_t> bytes) { return zevo::codec::hex::encode(bytes); }

// The version the relay answers with: the one forced on the command line, else the newest offered.
std::string choose_version(const RelayOptions& options, std::string_view offered) {
  if (options.version) return *options.version;
  return offered.find(version_2) != std::string_view::npos ? "v2" : "v1";
}

}  // namespace

template <class Next>
asio::awaitable<void> RelayConnection<Next>::run() {
  peer_ = peer_text();
  try {
    co_await serve();
  } catch (const boost::system::system_error& error) {
    if (error.code() != http::error::end_of_stream) {
      print_event("connection_error peer={} error=\"{}\"", peer_, error.code().message());
    }
  } catch (const std::exception& error) {
    print_event("connection_error peer={} error=\"{}\"", peer_, error.what());
  }
  closed_ = true;
  wake_.cancel();
  if (id_) {
    print_event("disconnected id={}", id_->fmt_short());
    registry_.remove(*id_, this);
  }
}

template <class Next>
std::string RelayConnection<Next>::peer_text() {
  boost::system::error_code error;
  const auto endpoint = tcp().remote_endpoint(error);
  if (error) return "unknown";
  return endpoint.address().is_v6() ? fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port())
                                    : fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

template <class Next>
asio::awaitable<void> RelayConnection<Next>::serve() {
  if (TlsSocket* tls = tls_of(ws_.next_layer())) {
    co_await tls->async_handshake(asio::ssl::stream_base::server, use_awaitable);
  }
  beast::flat_buffer buffer;
  for (;;) {
    HttpRequest request;
    co_await http::async_read(ws_.next_layer(), buffer, request, use_awaitable);
    if (target_path(request) == "/relay") {
      co_await serve_relay(std::move(request));
      co_return;
    }
    HttpResponse response = http_route(options_, request);
    co_await http::async_write(ws_.next_layer(), response, use_awaitable);
    if (!request.keep_alive()) co_return;
  }
}

template <class Next>
std::optional<zevo::PublicKey> RelayConnection<Next>::verify_key_export_header(const HttpRequest& request,
                                                                              std::string& state) {
  const auto header = request.find(key_export_header);
  if (header == request.end()) {
    state = "absent";
    return std::nullopt;
  }
  if (options_.auth != AuthMode::Normal) {
    state = "ignored";
    return std::nullopt;
  }
  state = "invalid";
  const auto decoded = zevo::codec::base64url::decode(std::string_view(header->value().data(), header->value().size()));
  if (!decoded || decoded->size() != key_export_length || (*decoded)[32] != 0x40) return std::nullopt;
  const std::span<const std::uint8_t> bytes(*decoded);
  const auto key = zevo::PublicKey::from_bytes(bytes.first<32>());
  if (!key) return std::nullopt;
  TlsSocket* tls = tls_of(ws_.next_layer());
  if (tls == nullptr) {
    state = "plain";
    return std::nullopt;
  }
  const auto material = export_keying_material(*tls, key->as_bytes());
  if (!material) return std::nullopt;
  const auto suffix = bytes.subspan(97, 16);
  if (!std::equal(suffix.begin(), suffix.end(), material->begin() + 16)) return std::nullopt;
  const auto signature = zevo::Signature::from_bytes(bytes.subspan(33).first<64>());
  if (!key->verify(std::span<const std::uint8_t>(material->data(), 16), signature)) return std::nullopt;
  state = "valid";
  return *key;
}

template <class Next>
asio::awaitable<void> RelayConnection<Next>::serve_relay(HttpRequest request) {
  const UpgradeFaults& faults = options_.faults;
  const std::string offered(request[http::field::sec_websocket_protocol]);
  version_ = choose_version(options_, offered);
  const std::string reply = options_.version_reply.value_or(std::string(version_ == "v2" ? version_2 : version_1));

  std::string token = "absent";
  if (const auto it = request.find(http::field::authorization); it != request.end()) {
    token = !options_.require_token                                   ? "present"
            : it->value() == "Bearer " + *options_.require_token ? "match"
                                                                      : "mismatch";
  }
  std::string header_state;
  const std::optional<zevo::PublicKey> header_key = verify_key_export_header(request, header_state);
  print_event("upgrade peer={} offered=\"{}\" version={} authorization={} key_export={}", peer_, offered, version_, token,
              header_state);

  if (options_.require_token && token != "match") {
    HttpResponse refused{http::status::unauthorized, request.version()};
    refused.body() = "access token required";
    refused.prepare_payload();
    refused.keep_alive(false);
    co_await http::async_write(ws_.next_layer(), refused, use_awaitable);
    co_return;
  }

  const bool send_version = !options_.no_version_reply;
  ws_.set_option(websocket::stream_base::decorator([faults, reply, send_version](websocket::response_type& response) {
    if (send_version) response.set(http::field::sec_websocket_protocol, reply);
    if (faults.bad_accept) response.set(http::field::sec_websocket_accept, "dGhlIHNhbXBsZSBub25jZQ==");
    if (faults.no_accept) response.erase(http::field::sec_websocket_accept);
    if (faults.status) response.result(*faults.status);
  }));
  ws_.read_message_max(largest_client_message);
  ws_.auto_fragment(false);
  ws_.binary(true);
  if (faults.frame_with_101) ws_.next_layer().cork();
  co_await ws_.async_accept(request, use_awaitable);
  if (faults.status) co_return;

  if (!co_await authenticate(header_key)) co_return;
  print_event("authenticated id={} via={} version={}", id_ ? id_->fmt_short() : std::string("unknown"), via_, version_);
  if (id_) {
    print_event("client id={} full={}", id_->fmt_short(), id_->to_string());
    registry_.add(*id_, this->shared_from_this());
  }
  play_script();
  asio::co_spawn(ws_.get_executor(), write_loop(this->shared_from_this()), asio::detached);
  co_await read_loop();
}

template <class Next>
asio::awaitable<void> RelayConnection<Next>::send_handshake_frame(const frames::Bytes& frame) {
  co_await write_frame(frame);
  co_await ws_.next_layer().uncork();
}

template <class Next>
asio::awaitable<bool> RelayConnection<Next>::authenticate(std::optional<zevo::PublicKey> header_key) {
  const UpgradeFaults& faults = options_.faults;
  if (faults.close_before_confirm) {
    co_await ws_.next_layer().uncork();
    print_event("handshake_closed peer={}", peer_);
    co_await ws_.async_close(websocket::close_code::normal, use_awaitable);
    co_return false;
  }
  if (faults.first_frame) {
    print_event("handshake_first_frame peer={} bytes={}", peer_, hex(*faults.first_frame));
    co_await send_handshake_frame(*faults.first_frame);
    co_await drain();
    co_return false;
  }
  auto deny = [this](std::string_view reason) -> asio::awaitable<bool> {
    print_event("auth_denied peer={} reason=\"{}\"", peer_, reason);
    const frames::Bytes frame = frames::server_denies_auth(reason);
    co_await send_handshake_frame(frame);
    co_await drain();
    co_return false;
  };
  if (header_key || options_.auth == AuthMode::Confirm) {
    if (options_.deny_reason) co_return co_await deny(*options_.deny_reason);
    id_ = header_key;
    via_ = header_key ? "header" : "none";
    const frames::Bytes frame = frames::server_confirms_auth();
    co_await send_handshake_frame(frame);
    co_return true;
  }

  std::array<std::uint8_t, 16> challenge{};
  randombytes_buf(challenge.data(), challenge.size());
  const frames::Bytes challenge_frame = frames::server_challenge(challenge);
  co_await send_handshake_frame(challenge_frame);
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    co_await ws_.async_read(buffer, use_awaitable);
    if (ws_.got_text()) {
      print_event("text_received peer={}", peer_);
      continue;
    }
    break;
  }
  const std::span<const std::uint8_t> message(static_cast<const std::uint8_t*>(buffer.data().data()), buffer.size());
  const auto frame = frames::decode_client_frame(message);
  const auto* auth = frame ? std::get_if<frames::ClientAuth>(&*frame) : nullptr;
  if (auth == nullptr) {
    print_event("bad_frame peer={} during=handshake error=\"{}\" bytes={}", peer_,
                frame ? std::string("not ClientAuth") : frame.error(), hex(message.first(std::min<std::size_t>(message.size(), 8))));
    co_return co_await deny("expected ClientAuth");
  }
  const auto key = zevo::PublicKey::from_bytes(auth->public_key);
  const auto derived = zevo::blake3::derive_key(challenge_context, challenge);
  if (!key || !key->verify(derived, auth->signature)) co_return co_await deny("signature verification failed");
  if (options_.deny_reason) co_return co_await deny(*options_.deny_reason);
  id_ = *key;
  via_ = "challenge";
  const frames::Bytes confirm = frames::server_confirms_auth();
  co_await write_frame(confirm);
  co_return true;
}

template <class Next>
asio::awaitable<void> RelayConnection<Next>::write_frame(const frames::Bytes& frame) {
  if (options_.faults.interleave) {
    ws_.text(true);
    const std::string text = "interleaved text";
    co_await ws_.async_write(asio::buffer(text), use_awaitable);
    ws_.binary(true);
    co_await ws_.async_ping(websocket::ping_data("interleaved"), use_awaitable);
  }
  co_await ws_.async_write(asio::buffer(frame), use_awaitable);
}

template <class Next>
void RelayConnection<Next>::play_script() {
  for (const ScriptStep& step : options_.after_auth) {
    using K = ScriptStep::Kind;
    switch (step.kind) {
      case K::Health:
        enqueue({Kind::Binary, frames::health(step.text)});
        break;
      case K::Status:
        enqueue({Kind::Binary, frames::status(static_cast<std::uint8_t>(step.first))});
        break;
      case K::Restarting:
        enqueue({Kind::Binary, frames::restarting(step.first, step.second)});
        break;
      case K::Ping:
        enqueue({Kind::Binary, frames::ping(relay_ping_data)});
        break;
      case K::Text:
        enqueue({Kind::Text, frames::Bytes(step.text.begin(), step.text.end())});
        break;
      case K::WsPing:
        enqueue({Kind::WsPing, {}});
        break;
      case K::Raw:
        enqueue({Kind::Binary, step.bytes});
        break;
      case K::OversizeFrame:
        enqueue({Kind::Binary, frames::oversize_frame(id_.value_or(zevo::SecretKey::generate().public_key()))});
        break;
      case K::OversizeMessage: {
        frames::Bytes big(oversize_message_size, 0);
        big[0] = 6;
        enqueue({Kind::Binary, std::move(big)});
        break;
      }
      case K::Close:
        enqueue({Kind::Close, {}});
        break;
      case K::Drop:
        enqueue({Kind::Drop, {}});
        break;
    }
  }
}

template <class Next>
void RelayConnection<Next>::enqueue(Outgoing item) {
  if (closed_) return;
  queue_.push_back(std::move(item));
  wake_.cancel();
}

template <class Next>
void RelayConnection<Next>::deliver(frames::Bytes frame) {
  enqueue({Kind::Binary, std::move(frame)});
}

template <class Next>
void RelayConnection<Next>::superseded() {
  relaying_ = false;
  if (version_ == "v2") {
    enqueue({Kind::Binary, frames::status(1)});
  } else {
    enqueue({Kind::Binary, frames::health("Another endpoint connected with the same endpoint id")});
  }
}

template <class Next>
void RelayConnection<Next>::close_now() {
  closed_ = true;
  boost::system::error_code ignored;
  tcp().close(ignored);
  wake_.cancel();
}

template <class Next>
asio::awaitable<void> RelayConnection<Next>::write_loop(std::shared_ptr<RelayConnection> self) {
  try {
    while (!closed_) {
      if (queue_.empty()) {
        boost::system::error_code ignored;
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(asio::redirect_error(use_awaitable, ignored));
        continue;
      }
      Outgoing item = std::move(queue_.front());
      queue_.pop_front();
      switch (item.kind) {
        case Kind::Binary:
          co_await write_frame(item.bytes);
          break;
        case Kind::Text:
          ws_.text(true);
          co_await ws_.async_write(asio::buffer(item.bytes), use_awaitable);
          ws_.binary(true);
          break;
        case Kind::WsPing:
          co_await ws_.async_ping(websocket::ping_data("relay"), use_awaitable);
          break;
        case Kind::Close:
          print_event("closing peer={}", peer_);
          co_await ws_.async_close(websocket::close_code::normal, use_awaitable);
          closed_ = true;
          break;
        case Kind::Drop:
          print_event("dropping peer={}", peer_);
          close_now();
          break;
      }
    }
  } catch (const boost::system::system_error& error) {
    print_event("write_error peer={} error=\"{}\"", peer_, error.code().message());
    close_now();
  }
  (void)self;
}

template <class Next>
asio::awaitable<void> RelayConnection<Next>::drain() {
  beast::flat_buffer buffer;
  boost::system::error_code error;
  while (!error) {
    buffer.clear();
    co_await ws_.async_read(buffer, asio::redirect_error(use_awaitable, error));
  }
}

template <class Next>
asio::awaitable<void> RelayConnection<Next>::read_loop() {
  beast::flat_buffer buffer;
  boost::system::error_code error;
  for (;;) {
    buffer.clear();
    co_await ws_.async_read(buffer, asio::redirect_error(use_awaitable, error));
    if (error) {
      if (error == websocket::error::closed) {
        print_event("client_closed peer={}", peer_);
      } else if (!closed_) {
        print_event("read_error peer={} error=\"{}\"", peer_, error.message());
      }
      co_return;
    }
    if (ws_.got_text()) {
      print_event("text_received peer={}", peer_);
      continue;
    }
    handle_frame({static_cast<const std::uint8_t*>(buffer.data().data()), buffer.size()});
  }
}

template <class Next>
void RelayConnection<Next>::handle_frame(std::span<const std::uint8_t> message) {
  const auto frame = frames::decode_client_frame(message);
  if (!frame) {
    print_event("bad_frame peer={} error=\"{}\"", peer_, frame.error());
    return;
  }
  if (const auto* datagram = std::get_if<frames::Datagram>(&*frame)) {
    const auto destination = zevo::PublicKey::from_bytes(datagram->destination);
    if (!destination || !id_) {
      print_event("bad_frame peer={} error=\"{}\"", peer_, id_ ? "invalid destination" : "sender unknown");
      return;
    }
    if (!relaying_) return;
    registry_.note_sender(*destination, *id_);
    if (auto peer = registry_.find(*destination)) {
      peer->deliver(frames::relay_to_client_datagram(*id_, datagram->ecn, datagram->segment_size, datagram->contents));
    } else {
      print_event("endpoint_gone to={} gone={}", id_->fmt_short(), destination->fmt_short());
      enqueue({Kind::Binary, frames::endpoint_gone(*destination)});
    }
  } else if (const auto* ping = std::get_if<frames::Ping>(&*frame)) {
    print_event("ping_received peer={} data={} answered={}", peer_, hex(ping->data), !options_.faults.no_pong);
    if (!options_.faults.no_pong) enqueue({Kind::Binary, frames::pong(ping->data)});
  } else if (const auto* pong = std::get_if<frames::Pong>(&*frame)) {
    print_event("pong_received peer={} data={}", peer_, hex(pong->data));
  } else {
    print_event("bad_frame peer={} error=\"ClientAuth after the handshake\"", peer_);
  }
}

template class RelayConnection<TcpSocket>;
template class RelayConnection<TlsSocket>;

}  // namespace quorvel::testing
