#pragma once

// One TCP connection to the relay fixture: TLS (when the listener has it), then HTTP
// requests, and for "/relay" the WebSocket upgrade, the authentication and the relaying of
// frames until either side closes. Every fault of the command line is played here.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "testing/relay/src/client_registry.hpp"
#include "testing/relay/src/corked_stream.hpp"
#include "testing/relay/src/http_routes.hpp"
#include "testing/relay/src/relay_options.hpp"
#include "zevo-relay/src/key_cache.hpp"
#include "zevo-relay/src/protos/relay.hpp"

namespace quorvel::testing {

using TcpSocket = boost::asio::ip::tcp::socket;
using TlsSocket = boost::asio::ssl::stream<TcpSocket>;

template <class Next>
class RelayConnection : public RelayPeer, public std::enable_shared_from_this<RelayConnection<Next>> {
 public:
  // `args` build the transport: a TCP socket, or a TCP socket and the TLS context.
  template <class... Args>
  RelayConnection(const RelayOptions& options, ClientRegistry& registry, Args&&... args);

  // Serves the connection to its end; never throws.
  boost::asio::awaitable<void> run();

  void deliver(FrameBytes frame) override;
  void superseded() override;
  void close_now() override;

 private:
  enum class Kind { Binary, Text, WsPing, Close, Drop };
  struct Outgoing {
    Kind kind;
    FrameBytes bytes;
  };

  boost::asio::awaitable<void> serve();
  boost::asio::awaitable<void> serve_relay(HttpRequest request);
  // True when the client is confirmed; `id_` and `via_` tell who and how.
  boost::asio::awaitable<bool> authenticate(std::optional<zevo::PublicKey> header_key);
  boost::asio::awaitable<void> send_handshake_frame(const FrameBytes& frame);
  boost::asio::awaitable<void> write_frame(const FrameBytes& frame);
  boost::asio::awaitable<void> write_loop(std::shared_ptr<RelayConnection> self);
  boost::asio::awaitable<void> read_loop();
  boost::asio::awaitable<void> drain();
  void handle_frame(const zevo::relay::Bytes& message);
  void send_message(const zevo::relay::RelayToClientMsg& message);
  void play_script();
  void enqueue(Outgoing item);
  std::optional<zevo::PublicKey> verify_key_export_header(const HttpRequest& request, std::string& state);
  TcpSocket& tcp() { return boost::beast::get_lowest_layer(ws_); }
  std::string peer_text();

  const RelayOptions& options_;
  ClientRegistry& registry_;
  boost::beast::websocket::stream<CorkedStream<Next>> ws_;
  boost::asio::steady_timer wake_;
  std::deque<Outgoing> queue_;
  bool closed_ = false;
  bool relaying_ = true;  // false once superseded
  std::optional<zevo::PublicKey> id_;
  std::string via_ = "none";
  std::string version_ = "v1";
  std::string peer_;
  zevo::relay::KeyCache key_cache_;
};

template <class Next>
template <class... Args>
RelayConnection<Next>::RelayConnection(const RelayOptions& options, ClientRegistry& registry, Args&&... args)
    : options_(options), registry_(registry), ws_(std::forward<Args>(args)...), wake_(ws_.get_executor()) {}

extern template class RelayConnection<TcpSocket>;
extern template class RelayConnection<TlsSocket>;

}  // namespace quorvel::testing
