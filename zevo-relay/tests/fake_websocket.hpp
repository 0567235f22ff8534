#pragma once

// An in-memory WebSocket: reads come from a script, writes are recorded. An empty script
// reads as the end of the connection.

#include <deque>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "zevo-relay/src/client/conn/websocket.hpp"

namespace zevo::relay::testing {

class FakeWebSocket final : public WebSocketIo {
 public:
  struct Shared {
    std::deque<std::expected<WsMessage, Cause>> script;
    std::vector<std::vector<std::uint8_t>> written;
    int closes = 0;
    int fail_writes_from = -1;  // the index of the first write that fails; -1: none
  };
  explicit FakeWebSocket(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  boost::asio::awaitable<std::expected<WsMessage, Cause>> read() override {
    if (shared_->script.empty()) co_return WsMessage{WsMessage::Kind::Close, {}};
    auto next = std::move(shared_->script.front());
    shared_->script.pop_front();
    co_return next;
  }
  boost::asio::awaitable<std::expected<void, Cause>> write(std::vector<std::uint8_t> message) override {
    if (shared_->fail_writes_from >= 0 && static_cast<int>(shared_->written.size()) >= shared_->fail_writes_from) {
      co_return std::unexpected(Cause{"broken pipe", {}, {}});
    }
    shared_->written.push_back(std::move(message));
    co_return std::expected<void, Cause>{};
  }
  boost::asio::awaitable<std::expected<void, Cause>> close() override {
    ++shared_->closes;
    co_return std::expected<void, Cause>{};
  }

 private:
  std::shared_ptr<Shared> shared_;
};

inline WsMessage binary(std::vector<std::uint8_t> bytes) { return WsMessage{WsMessage::Kind::Binary, Bytes(std::move(bytes))}; }
inline WsMessage text(std::string_view s) { return WsMessage{WsMessage::Kind::Text, Bytes::copy_from(s)}; }
inline WsMessage close_message() { return WsMessage{WsMessage::Kind::Close, {}}; }

// Runs one coroutine to its end on a private io_context.
template <class T>
T run(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.run();
  return future.get();
}

}  // namespace zevo::relay::testing
