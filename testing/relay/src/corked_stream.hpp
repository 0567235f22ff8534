#pragma once

// A stream wrapper that can hold back its writes and send them later as one write, so a
// fixture can put a WebSocket upgrade answer and the first frame behind it into one TCP
// segment. Reads pass straight through.

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstdint>
#include <utility>
#include <vector>

namespace quorvel::testing {

template <class Next>
class CorkedStream {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit CorkedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() { return next_.get_executor(); }
  Next& next_layer() { return next_; }

  // From now on writes are collected instead of sent.
  void cork() { corked_ = true; }
  // Sends everything collected in one write and lets later writes through.
  boost::asio::awaitable<void> uncork() {
    corked_ = false;
    std::vector<std::uint8_t> pending = std::move(pending_);
    pending_.clear();
    if (!pending.empty())
      co_await boost::asio::async_write(next_, boost::asio::buffer(pending), boost::asio::use_awaitable);
  }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& data) {
          if (!corked_) {
            next_.async_write_some(data, std::move(handler));
            return;
          }
          const std::size_t size = boost::asio::buffer_size(data);
          const std::size_t old_size = pending_.size();
          pending_.resize(old_size + size);
          boost::asio::buffer_copy(boost::asio::buffer(pending_.data() + old_size, size), data);
          auto executor = boost::asio::get_associated_executor(handler, next_.get_executor());
          boost::asio::post(executor,
                            boost::beast::bind_front_handler(std::move(handler), boost::beast::error_code{}, size));
        },
        token, buffers);
  }

 private:
  Next next_;
  bool corked_ = false;
  std::vector<std::uint8_t> pending_;
};

// The WebSocket close of a corked stream is the close of the stream beneath it.
template <class Next>
void teardown(boost::beast::role_type role, CorkedStream<Next>& stream, boost::beast::error_code& error) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), error);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, CorkedStream<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace quorvel::testing
