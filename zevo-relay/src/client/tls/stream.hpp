#pragma once

// The byte stream to a relay, whatever it is made of: TCP, a proxy tunnel (bytes the proxy
// sent past its answer, then the connection to the proxy), and TLS over either; layers nest
// (TLS with the relay inside TLS with the proxy). It is an Asio stream, so HTTP, TLS and the
// WebSocket run over it unchanged. Use from one strand at a time, like an Asio socket.

#include <cstddef>
#include <expected>
#include <string>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/role.hpp>

#include "zevo-relay/src/protos/bytes.hpp"

typedef struct ssl_st SSL;

namespace zevo::relay {

using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

class ByteStreamLayer {
 public:
  virtual ~ByteStreamLayer() = default;
  virtual boost::asio::any_io_executor executor() = 0;
  virtual void read_some(boost::asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void write_some(std::vector<boost::asio::const_buffer> buffers, IoHandler handler) = 0;
  // The TCP connection at the bottom.
  virtual boost::asio::ip::tcp::socket& tcp() = 0;
  // The outermost TLS session, if this layer is TLS.
  virtual SSL* tls_session() { return nullptr; }
};

class ByteStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  explicit ByteStream(std::unique_ptr<ByteStreamLayer> layer) : layer_(std::move(layer)) {}
  // A plain TCP connection.
  static ByteStream tcp(boost::asio::ip::tcp::socket socket);
  // `prefix` comes out first, then what `inner` reads; writes go to `inner`.
  static ByteStream prefixed(Bytes prefix, ByteStream inner);

  executor_type get_executor() { return layer_->executor(); }
  // Asio's TLS stream asks its next layer for these.
  using lowest_layer_type = ByteStream;
  ByteStream& lowest_layer() { return *this; }
  const ByteStream& lowest_layer() const { return *this; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (boost::asio::mutable_buffer(*it).size() > 0) {
        first = *it;
        break;
      }
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, ByteStreamLayer* layer, boost::asio::mutable_buffer b) {
          layer->read_some(b, IoHandler(std::move(handler)));
        },
        token, layer_.get(), first);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    std::vector<boost::asio::const_buffer> list;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() > 0) list.push_back(b);
      if (list.size() == 16) break;
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, ByteStreamLayer* layer, std::vector<boost::asio::const_buffer> l) {
          layer->write_some(std::move(l), IoHandler(std::move(handler)));
        },
        token, layer_.get(), std::move(list));
  }

  boost::asio::ip::tcp::socket& lowest_tcp() { return layer_->tcp(); }
  SSL* tls_session() { return layer_->tls_session(); }
  bool is_tls() { return layer_->tls_session() != nullptr; }
  // Closes the TCP connection at the bottom; pending operations end with an error.
  void close();

 private:
  std::unique_ptr<ByteStreamLayer> layer_;
};

// Wraps `inner` in a TLS client session and runs its handshake with `server_name` (the URL's
// host text: a DNS name, a dotted IPv4 or a bracketed IPv6 address), checking the
// certificate against `context`'s trust anchors and that name.
boost::asio::awaitable<std::expected<ByteStream, boost::system::error_code>> tls_connect(
    ByteStream inner, boost::asio::ssl::context& context, std::string server_name);

// Beast closes the connection through this on a timeout or a failed close.
inline void beast_close_socket(ByteStream& stream) { stream.close(); }

// The WebSocket layer closes the connection through these once the close exchange is over.
void teardown(boost::beast::role_type role, ByteStream& stream, boost::system::error_code& ec);
template <class Handler>
void async_teardown(boost::beast::role_type, ByteStream& stream, Handler&& handler) {
  stream.close();
  boost::asio::post(stream.get_executor(),
                    [h = std::forward<Handler>(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
}

}  // namespace zevo::relay
