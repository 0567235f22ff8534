/*
 * Adapts a Beast WebSocket stream to the WebSocketIo interface. Each operation redirects its error
 * code into a local variable, so I/O failures come back as a Cause and not as an exception.
 */
#include "zevo-relay/src/client/conn/websocket.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

namespace zevo::relay {
namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

namespace {

// Covers both a finished close exchange and a peer that just dropped the connection; read()
// reports either as Close, and close() counts either as success.
bool is_end(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof || ec == boost::beast::http::error::end_of_stream;
}

class BeastIo final : public WebSocketIo {
 public:
  explicit BeastIo(std::unique_ptr<BeastWebSocket> ws) : ws_(std::move(ws)) {}

  asio::awaitable<std::expected<WsMessage, Cause>> read() override {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    co_await ws_->async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (is_end(ec)) co_return WsMessage{WsMessage::Kind::Close, {}};
      co_return std::unexpected(Cause{ec.message(), {}, {}});
    }
    // A flat_buffer is contiguous, so one span covers the whole message; it is copied because the
    // buffer dies with this coroutine.
    const auto data = buffer.cdata();
    auto bytes = Bytes::copy_from(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data.data()), data.size()));
    co_return WsMessage{ws_->got_text() ? WsMessage::Kind::Text : WsMessage::Kind::Binary, std::move(bytes)};
  }

  asio::awaitable<std::expected<void, Cause>> write(std::vector<std::uint8_t> message) override {
    // Beast streams send text by default, so the mode must be set before the write starts.
    ws_->binary(true);
    boost::system::error_code ec;
    // The message is a by-value parameter and lives in the coroutine frame, which keeps the buffer
    // valid until the write completes.
    co_await ws_->async_write(asio::buffer(message), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(Cause{ec.message(), {}, {}});
    co_return std::expected<void, Cause>{};
  }

  asio::awaitable<std::expected<void, Cause>> close() override {
    boost::system::error_code ec;
    if (ws_->is_open()) {
      co_await ws_->async_close(websocket::close_code::normal, asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec && !is_end(ec)) co_return std::unexpected(Cause{ec.message(), {}, {}});
    co_return std::expected<void, Cause>{};
  }

 private:
  std::unique_ptr<BeastWebSocket> ws_;
};

}  // namespace

std::unique_ptr<WebSocketIo> beast_websocket_io(std::unique_ptr<BeastWebSocket> ws) {
  return std::make_unique<BeastIo>(std::move(ws));
}

}  // namespace zevo::relay
