/*
 * Carries one client connection from the TLS handshake through HTTP requests to the relay protocol
 * over WebSocket. run() calls serve(), which answers plain requests until one asks for "/relay";
 * serve_relay() then upgrades, authenticates and registers the client. Handshake frames are
 * written directly; afterwards write_loop() sends the messages, fed through queue_ and woken by
 * cancelling wake_, while read_loop() decodes what the client sends. Other connections reach this
 * one through deliver(), superseded() and close_now(), which share closed_ and queue_ with the
 * loops without a lock, so it all has to run on one thread.
 */
#include "testing/relay/src/relay_connection.hpp"

#include <openssl/ssl.h>
#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "testing/relay/src/events.hpp"
#include "zevo-base/src/codec/hex.hpp"
#include "zevo-relay/src/protos/handshake.hpp"

namespace quorvel::testing {
namespace {

namespace asio = boost::asio;
namespace relay = zevo::relay;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::use_awaitable;

// Fixed by the protocol.

// Our choice: a client's message may be up to twice the largest relay frame, so a client
// that sends too much shows up as a bad frame in the events rather than a dropped socket.
constexpr std::size_t largest_client_message = 2 * 65536;
// One byte more than the largest WebSocket payload a relay client accepts.
constexpr std::size_t oversize_message_size = 1024 * 1024 + 1;
constexpr std::array<std::uint8_t, 8> relay_ping_data{'r', 'e', 'l', 'a', 'y', 'p', 'n', 'g'};

// Derives 32 bytes from the TLS session with the client's public key as context, so a client can
// match them only on this same session and for that key. Empty when OpenSSL refuses, for instance
// before the handshake is done.
std::optional<std::array<std::uint8_t, 32>> export_keying_material(TlsSocket& tls,
                                                                   std::span<const std::uint8_t, 32> context) {
  std::array<std::uint8_t, 32> out{};
  if (SSL_export_keying_material(tls.native_handle(), out.data(), out.size(), relay::KEY_EXPORT_LABEL.data(),
                                 relay::KEY_EXPORT_LABEL.size(), context.data(), context.size(), 1) != 1) {
    return std::nullopt;
  }
  return out;
}

// The overload is picked by the transport type, so code shared by both instantiations can test for
// null to learn that the connection is plain.
TlsSocket* tls_of(CorkedStream<TlsSocket>& stream) { return &stream.next_layer(); }
TlsSocket* tls_of(CorkedStream<TcpSocket>&) { return nullptr; }

std::string hex(std::span<const std::uint8_t> bytes) { return zevo::codec::hex::encode(bytes); }

// A datagram frame one byte longer than any relay frame may be; the codec refuses to make one.
FrameBytes oversize_frame(const zevo::PublicKey& source) {
  // The 32-byte key, the ecn byte and these contents add up to MAX_PACKET_SIZE + 1. With a limit
  // of 65536 that makes 65504 bytes here and 65537 after the frame type.
  const FrameBytes contents(relay::MAX_PACKET_SIZE + 1 - 32 - 1, 0x5a);
  const std::uint8_t ecn = 0;
  return relay::encode_frame(relay::FrameType::RelayToClientDatagram,
                             {std::span<const std::uint8_t>(source.as_bytes()), std::span<const std::uint8_t>(&ecn, 1),
                              std::span<const std::uint8_t>(contents)});
}

// The version the relay answers with: the one forced on the command line, else the newest offered.
std::string choose_version(const RelayOptions& options, std::string_view offered) {
  if (options.version) return *options.version;
  const bool offers_v2 = offered.find(relay::protocol_version_token(relay::RelayProtocolVersion::V2)) != offered.npos;
  return offers_v2 ? "v2" : "v1";
}

}  // namespace

template <class Next>
asio::awaitable<void> RelayConnection<Next>::run() {
  peer_ = peer_text();
  try {
    co_await serve();
  } catch (const boost::system::system_error& error) {
    // A client that closes between two keep-alive requests ends the read with end_of_stream, which
    // is a normal end and gets no event.
    if (error.code() != http::error::end_of_stream) {
      print_event("connection_error peer={} error=\"{}\"", peer_, error.code().message());
    }
  } catch (const std::exception& error) {
    print_event("connection_error peer={} error=\"{}\"", peer_, error.what());
  }
  // The write loop may be asleep on wake_; the cancel wakes it, it sees closed_ and ends, which
  // releases its shared pointer to this object.
  closed_ = true;
  wake_.cancel();
  if (id_) {
    print_event("disconnected id={}", id_->fmt_short());
    // `this` goes along with the id because a newer connection may be registered under the same id
    // by now.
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
  // Lives outside the loop because one read may take in the start of the next request as well.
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
  const auto header = request.find(relay::CLIENT_AUTH_HEADER);
  if (header == request.end()) {
    state = "absent";
    return std::nullopt;
  }
  if (options_.auth != AuthMode::Normal) {
    state = "ignored";
    return std::nullopt;
  }
  // Stands for each plain return below: a header that does not decode, keying material that cannot
  // be made, or a proof that does not verify. None of these refuses the client; without a key it
  // goes on to the challenge.
  state = "invalid";
  const auto auth = relay::decode_client_auth_header(std::string_view(header->value().data(), header->value().size()));
  if (!auth) return std::nullopt;
  TlsSocket* tls = tls_of(ws_.next_layer());
  if (tls == nullptr) {
    state = "plain";
    return std::nullopt;
  }
  const auto material = export_keying_material(*tls, auth->public_key.as_bytes());
  if (!material || !relay::verify_key_material(*auth, *material)) return std::nullopt;
  state = "valid";
  return auth->public_key;
}

template <class Next>
asio::awaitable<void> RelayConnection<Next>::serve_relay(HttpRequest request) {
  const UpgradeFaults& faults = options_.faults;
  const std::string offered(request[http::field::sec_websocket_protocol]);
  // version_ is what the relay speaks and reply is what it claims to speak. --version-reply sets
  // the two apart, for example v2 inside and any other text in the response header.
  version_ = choose_version(options_, offered);
  const std::string reply = options_.version_reply.value_or(std::string(relay::protocol_version_token(
      version_ == "v2" ? relay::RelayProtocolVersion::V2 : relay::RelayProtocolVersion::V1)));

  std::string token = "absent";
  if (const auto it = request.find(http::field::authorization); it != request.end()) {
    token = !options_.require_token                              ? "present"
            : it->value() == "Bearer " + *options_.require_token ? "match"
                                                                 : "mismatch";
  }
  std::string header_state;
  const std::optional<zevo::PublicKey> header_key = verify_key_export_header(request, header_state);
  TlsSocket* tls = tls_of(ws_.next_layer());
  const char* session = tls == nullptr ? "none" : SSL_session_reused(tls->native_handle()) ? "resumed" : "new";
  print_event("upgrade peer={} offered=\"{}\" version={} authorization={} key_export={} tls={}", peer_, offered,
              version_, token, header_state, session);

  if (faults.silent) {
    // Hold the connection open without a word until the client gives up and closes it.
    std::array<std::uint8_t, 512> scratch{};
    boost::system::error_code error;
    while (!error) {
      co_await ws_.next_layer().async_read_some(asio::buffer(scratch), asio::redirect_error(use_awaitable, error));
    }
    print_event("silent_peer_closed peer={}", peer_);
    co_return;
  }

  if (options_.require_token && token != "match") {
    HttpResponse refused{http::status::unauthorized, request.version()};
    refused.body() = "access token required";
    refused.prepare_payload();
    refused.keep_alive(false);
    co_await http::async_write(ws_.next_layer(), refused, use_awaitable);
    co_return;
  }

  const bool send_version = !options_.no_version_reply;
  // Beast calls this on the response it has filled in, so the accept value it computed can be
  // replaced or erased. It has to be set before async_accept, and it captures copies, so it does
  // not depend on this coroutine's locals.
  ws_.set_option(websocket::stream_base::decorator([faults, reply, send_version](websocket::response_type& response) {
    if (send_version) response.set(http::field::sec_websocket_protocol, reply);
    if (faults.bad_accept) response.set(http::field::sec_websocket_accept, "dGhlIHNhbXBsZSBub25jZQ==");
    if (faults.no_accept) response.erase(http::field::sec_websocket_accept);
    if (faults.status) response.result(*faults.status);
  }));
  ws_.read_message_max(largest_client_message);
  ws_.auto_fragment(false);
  ws_.binary(true);
  // Held back from here until the first uncork(), so that the 101 response and the first handshake
  // frame can reach the client together.
  if (faults.frame_with_101) ws_.next_layer().cork();
  co_await ws_.async_accept(request, use_awaitable);
  if (faults.status) co_return;

  if (!co_await authenticate(header_key)) co_return;
  print_event("authenticated id={} via={} version={}", id_ ? id_->fmt_short() : std::string("unknown"), via_, version_);
  if (id_) {
    print_event("client id={} full={}", id_->fmt_short(), id_->to_string());
    // A client must have a proven key to be a destination. Under --auth confirm there is none, so
    // such a client is not registered.
    registry_.add(*id_, this->shared_from_this());
  }
  play_script();
  // Started only after the handshake frames are written, since Beast allows one message write at a
  // time. It holds a shared pointer so that the object outlives run() if the loop ends later.
  asio::co_spawn(ws_.get_executor(), write_loop(this->shared_from_this()), asio::detached);
  co_await read_loop();
}

template <class Next>
asio::awaitable<void> RelayConnection<Next>::send_handshake_frame(const FrameBytes& frame) {
  co_await write_frame(frame);
  co_await ws_.next_layer().uncork();
}

template <class Next>
asio::awaitable<bool> RelayConnection<Next>::authenticate(std::optional<zevo::PublicKey> header_key) {
  const UpgradeFaults& faults = options_.faults;
  if (faults.close_before_confirm) {
    // No handshake frame will release a held 101 response on this path, so it is released here.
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
    const FrameBytes frame = relay::encode_server_denies_auth(reason);
    co_await send_handshake_frame(frame);
    co_await drain();
    co_return false;
  };
  // A verified header skips the challenge. With --auth confirm the header was ignored, so
  // header_key is empty, id_ stays unset and via_ is "none".
  if (header_key || options_.auth == AuthMode::Confirm) {
    if (options_.deny_reason) co_return co_await deny(*options_.deny_reason);
    id_ = header_key;
    via_ = header_key ? "header" : "none";
    const FrameBytes frame = relay::encode_server_confirms_auth();
    co_await send_handshake_frame(frame);
    co_return true;
  }

  relay::Challenge challenge{};
  randombytes_buf(challenge.data(), challenge.size());
  const FrameBytes challenge_frame = relay::encode_server_challenge(challenge);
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
  const auto type = relay::read_frame_type(message);
  const auto auth = type && type->type == relay::FrameType::ClientAuth
                        ? relay::decode_client_auth(message.subspan(type->type_length))
                        : std::unexpected(relay::DeserializeError{"not a ClientAuth frame"});
  if (!auth) {
    print_event("bad_frame peer={} during=handshake error=\"{}\" bytes={}", peer_, auth.error().text,
                hex(message.first(std::min<std::size_t>(message.size(), 8))));
    co_return co_await deny("expected ClientAuth");
  }
  // The signature is checked before --deny, so a bad signature gets its own reason even when every
  // client is to be refused.
  if (!relay::verify_client_auth(*auth, challenge)) co_return co_await deny("signature verification failed");
  if (options_.deny_reason) co_return co_await deny(*options_.deny_reason);
  id_ = auth->public_key;
  via_ = "challenge";
  const FrameBytes confirm = relay::encode_server_confirms_auth();
  co_await write_frame(confirm);
  co_return true;
}

template <class Next>
asio::awaitable<void> RelayConnection<Next>::write_frame(const FrameBytes& frame) {
  // Sends a text message and a ping ahead of each binary frame, handshake frames included. Binary
  // mode is restored because the stream keeps the mode for later writes.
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
  // Steps that the codec can encode go through send_message; the others are queued as they are,
  // which lets a test send bytes that the codec would not make.
  for (const ScriptStep& step : options_.after_auth) {
    using K = ScriptStep::Kind;
    switch (step.kind) {
      case K::Health:
        send_message(relay::Health{step.text});
        break;
      case K::Status:
        send_message(relay::Status::from_byte(static_cast<std::uint8_t>(step.first)));
        break;
      case K::Restarting:
        send_message(relay::Restarting{std::chrono::milliseconds(step.first), std::chrono::milliseconds(step.second)});
        break;
      case K::Ping:
        send_message(relay::Ping{relay_ping_data});
        break;
      case K::Text:
        enqueue({Kind::Text, FrameBytes(step.text.begin(), step.text.end())});
        break;
      case K::WsPing:
        enqueue({Kind::WsPing, {}});
        break;
      case K::Raw:
        enqueue({Kind::Binary, step.bytes});
        break;
      case K::OversizeFrame:
        enqueue({Kind::Binary, oversize_frame(id_.value_or(zevo::SecretKey::generate().public_key()))});
        break;
      case K::OversizeMessage: {
        FrameBytes big(oversize_message_size, 0);
        big[0] = static_cast<std::uint8_t>(relay::FrameType::RelayToClientDatagram);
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
  // Once closed, nothing takes items off the queue any more, so new ones are dropped. If the
  // writer is asleep, the cancel wakes it; if it is in the middle of a write, it finds the item
  // when it looks at the queue again.
  if (closed_) return;
  queue_.push_back(std::move(item));
  wake_.cancel();
}

template <class Next>
void RelayConnection<Next>::deliver(FrameBytes frame) {
  enqueue({Kind::Binary, std::move(frame)});
}

template <class Next>
void RelayConnection<Next>::superseded() {
  // The connection stays open and its pings are still handled, but datagrams from this client are
  // ignored from now on.
  relaying_ = false;
  if (version_ == "v2") {
    send_message(relay::Status::from_byte(1));
  } else {
    send_message(relay::Health{"Another endpoint connected with the same endpoint id"});
  }
}

template <class Next>
void RelayConnection<Next>::close_now() {
  // Closes the socket without a WebSocket close or a TLS shutdown. closed_ is set so that
  // read_loop does not report the read that fails because of it.
  closed_ = true;
  boost::system::error_code ignored;
  tcp().close(ignored);
  wake_.cancel();
}

// Sends queued items one by one until closed_ is set; items behind a Close or Drop are never sent.
// self is there to keep the object alive while the loop is suspended.
template <class Next>
asio::awaitable<void> RelayConnection<Next>::write_loop(std::shared_ptr<RelayConnection> self) {
  try {
    while (!closed_) {
      if (queue_.empty()) {
        boost::system::error_code ignored;
        // The timer never expires by itself and serves as a signal. Nothing suspends between the
        // empty check and the wait, so an enqueue cannot slip in between and go unnoticed.
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(asio::redirect_error(use_awaitable, ignored));
        continue;
      }
      // Moved into a local, because the write refers to the bytes without owning them until it
      // completes.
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

// Reads and discards until the client closes or the socket fails. Closing at once with unread
// input could reset the connection and lose the frame just sent.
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
    handle_frame(relay::Bytes::copy_from(
        std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(buffer.data().data()), buffer.size())));
  }
}

template <class Next>
void RelayConnection<Next>::send_message(const relay::RelayToClientMsg& message) {
  auto frame = relay::encode_relay_message(message);
  if (!frame) {
    print_event("encode_error peer={} error=\"{}\"", peer_, frame.error().to_string());
    return;
  }
  enqueue({Kind::Binary, std::move(*frame)});
}

template <class Next>
void RelayConnection<Next>::handle_frame(const relay::Bytes& message) {
  const auto frame = relay::decode_client_message(message, key_cache_);
  // A bad frame is reported and the connection stays open for the next one.
  if (!frame) {
    print_event("bad_frame peer={} error=\"{}\"", peer_, frame.error().to_string());
    return;
  }
  if (const auto* datagrams = std::get_if<relay::SendDatagrams>(&*frame)) {
    // Dropped without an answer: there is no sender key to pass on, or a newer connection has
    // taken over the id.
    if (!id_ || !relaying_) return;
    const zevo::PublicKey& destination = datagrams->dst_endpoint_id;
    registry_.note_sender(destination, *id_);
    if (auto peer = registry_.find(destination)) {
      // The source is the key this connection authenticated with, not anything the client wrote in
      // the frame.
      auto relayed = relay::encode_relay_message(relay::ReceivedDatagrams{*id_, datagrams->datagrams});
      if (relayed) peer->deliver(std::move(*relayed));
    } else {
      print_event("endpoint_gone to={} gone={}", id_->fmt_short(), destination.fmt_short());
      send_message(relay::EndpointGone{destination});
    }
  } else if (const auto* ping = std::get_if<relay::Ping>(&*frame)) {
    print_event("ping_received peer={} data={} answered={}", peer_, hex(ping->data), !options_.faults.no_pong);
    if (!options_.faults.no_pong) send_message(relay::Pong{ping->data});
  } else if (const auto* pong = std::get_if<relay::Pong>(&*frame)) {
    print_event("pong_received peer={} data={}", peer_, hex(pong->data));
  }
}

// The member bodies are defined above rather than in the header, so another transport type needs a
// line here and an extern declaration there.
template class RelayConnection<TcpSocket>;
template class RelayConnection<TlsSocket>;

}  // namespace quorvel::testing
