/*
 * Implements the layers a ByteStream can be made of and the TLS client handshake that adds one.
 * Each layer owns the stream beneath it, so destroying the outermost one releases the whole chain
 * down to the socket. Reads and writes pass downwards through the layers, while tcp() reaches past
 * them to the socket, which is what close() relies on.
 */
#include "zevo-relay/src/client/tls/stream.hpp"

#include <cstring>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <openssl/ssl.h>

namespace zevo::relay {
namespace asio = boost::asio;
namespace {

class TcpLayer final : public ByteStreamLayer {
 public:
  explicit TcpLayer(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
  asio::any_io_executor executor() override { return socket_.get_executor(); }
  void read_some(asio::mutable_buffer buffer, IoHandler handler) override {
    socket_.async_read_some(buffer, std::move(handler));
  }
  void write_some(std::vector<asio::const_buffer> buffers, IoHandler handler) override {
    socket_.async_write_some(buffers, std::move(handler));
  }
  asio::ip::tcp::socket& tcp() override { return socket_; }

 private:
  asio::ip::tcp::socket socket_;
};

// Serves stored bytes before reading from the inner stream. Writes are unaffected by the prefix
// and go straight through.
class PrefixLayer final : public ByteStreamLayer {
 public:
  PrefixLayer(Bytes prefix, ByteStream inner) : prefix_(std::move(prefix)), inner_(std::move(inner)) {}
  asio::any_io_executor executor() override { return inner_.get_executor(); }
  void read_some(asio::mutable_buffer buffer, IoHandler handler) override {
    // An empty buffer goes to the inner stream even while prefix bytes remain, so it takes nothing
    // from them.
    if (prefix_.empty() || buffer.size() == 0) {
      inner_.async_read_some(buffer, std::move(handler));
      return;
    }
    // A read returns prefix bytes or inner bytes, not a mix. With a 10-byte prefix and 4-byte
    // buffers, reads give 4, 4 and 2 bytes, and the next one reaches the inner stream.
    const std::size_t n = std::min(buffer.size(), prefix_.size());
    std::memcpy(buffer.data(), prefix_.data(), n);
    prefix_ = prefix_.slice(n);
    // Posted rather than called directly: Asio callers expect that a handler does not run inside
    // the call that starts the operation, and a direct call could recurse through repeated short
    // reads.
    asio::post(inner_.get_executor(), [h = std::move(handler), n]() mutable { std::move(h)(boost::system::error_code{}, n); });
  }
  void write_some(std::vector<asio::const_buffer> buffers, IoHandler handler) override {
    inner_.async_write_some(buffers, std::move(handler));
  }
  asio::ip::tcp::socket& tcp() override { return inner_.lowest_tcp(); }
  // Forwarded, so a tunnel through a TLS proxy reports the proxy's session until a TLS layer is
  // put on top.
  SSL* tls_session() override { return inner_.tls_session(); }

 private:
  Bytes prefix_;
  ByteStream inner_;
};

// The Asio TLS stream holds the inner ByteStream as its next layer, which lets one TLS session run
// inside another. tls_session() answers with this layer's own session, hiding one further down.
class TlsLayer final : public ByteStreamLayer {
 public:
  TlsLayer(ByteStream inner, asio::ssl::context& context) : stream_(std::move(inner), context) {}
  asio::any_io_executor executor() override { return stream_.get_executor(); }
  void read_some(asio::mutable_buffer buffer, IoHandler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }
  void write_some(std::vector<asio::const_buffer> buffers, IoHandler handler) override {
    stream_.async_write_some(buffers, std::move(handler));
  }
  asio::ip::tcp::socket& tcp() override { return stream_.next_layer().lowest_tcp(); }
  SSL* tls_session() override { return stream_.native_handle(); }
  asio::ssl::stream<ByteStream>& stream() { return stream_; }

 private:
  asio::ssl::stream<ByteStream> stream_;
};

}  // namespace

ByteStream ByteStream::tcp(asio::ip::tcp::socket socket) { return ByteStream(std::make_unique<TcpLayer>(std::move(socket))); }

ByteStream ByteStream::prefixed(Bytes prefix, ByteStream inner) {
  return ByteStream(std::make_unique<PrefixLayer>(std::move(prefix), std::move(inner)));
}

// Works on the socket directly, so no TLS closing message is sent. Errors are dropped because the
// peer may already have disconnected, and a second call is harmless for the same reason.
void ByteStream::close() {
  boost::system::error_code ignored;
  auto& socket = layer_->tcp();
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<std::expected<ByteStream, boost::system::error_code>> tls_connect(ByteStream inner,
                                                                                asio::ssl::context& context,
                                                                                std::string server_name) {
  // Kept on the heap so that the reference below stays valid when the finished layer is handed to
  // the ByteStream.
  auto layer = std::make_unique<TlsLayer>(std::move(inner), context);
  auto& tls = layer->stream();
  std::string host = server_name;
  // The brackets belong to URL syntax: [::1] must become ::1 to parse as an address and to match
  // the certificate.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code parse_error;
  (void)asio::ip::make_address(host, parse_error);
  const bool is_address = !parse_error;
  // Server name indication carries DNS names only (RFC 6066 §3).
  if (!is_address && !SSL_set_tlsext_host_name(tls.native_handle(), host.c_str())) {
    co_return std::unexpected(boost::system::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
  }
  tls.set_verify_mode(asio::ssl::verify_peer);
  // Must be set before the handshake, which is when the certificate is checked. It covers
  // addresses as well as DNS names, so skipping the name indication for an address doesn't skip
  // this check.
  tls.set_verify_callback(asio::ssl::host_name_verification(host));
  boost::system::error_code ec;
  co_await tls.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  // Returning here destroys the layer and with it the inner connection, so a failed handshake
  // leaves nothing to close.
  if (ec) co_return std::unexpected(ec);
  co_return ByteStream(std::move(layer));
}

// Reports success whatever happened on the socket, because close() discards its errors.
void teardown(boost::beast::role_type, ByteStream& stream, boost::system::error_code& ec) {
  stream.close();
  ec = {};
}

}  // namespace zevo::relay
