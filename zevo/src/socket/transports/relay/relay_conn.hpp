// The seam between the active relay actor and the relay client. Every operation completes through its callback,
// from any thread, at most once; the actor polls the results in its own step. Tests script a connection by hand.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zevo-relay/src/client/errors.hpp"
#include "zevo-relay/src/protos/relay.hpp"
#include "zevo/src/socket/socket_addr.hpp"

namespace zevo::relay_transport {

// Outcome of one read of the message stream: a message, the stream's end (none), or an error (chain form).
using RecvOutcome = std::expected<std::optional<relay::RelayToClientMsg>, std::string>;

class RelayConn {
 public:
  virtual ~RelayConn() = default;
  // The local IP of the connection, none when it has none.
  virtual std::optional<IpAddr> local_ip() const = 0;
  // Writes the messages in order and flushes once; `done` gets the sink's error (chain form) or none.
  virtual void start_send(std::vector<relay::ClientToRelayMsg> msgs,
                          std::function<void(std::optional<std::string>)> done) = 0;
  // Reads the next message.
  virtual void start_recv(std::function<void(RecvOutcome)> done) = 0;
  // The orderly close; `done` gets the close's error or none.
  virtual void start_close(std::function<void(std::optional<std::string>)> done) = 0;
};

using DialOutcome = std::expected<std::shared_ptr<RelayConn>, relay::ConnectError>;

// Dropping the handle abandons the dial and releases what it holds.
class DialHandle {
 public:
  virtual ~DialHandle() = default;
};

class RelayConnector {
 public:
  virtual ~RelayConnector() = default;
  virtual std::unique_ptr<DialHandle> start_dial(std::function<void(DialOutcome)> done) = 0;
};

// One result of an asynchronous operation, shared between the operation's callback and the actor. A new slot per
// operation, so a late callback of an abandoned one changes nothing the actor still reads.
template <class T>
class ResultSlot {
 public:
  explicit ResultSlot(std::function<void()> wake) : wake_(std::move(wake)) {}
  void put(T v) {
    {
      std::lock_guard lock(mutex_);
      if (value_) return;
      value_.emplace(std::move(v));
    }
    if (wake_) wake_();
  }
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    auto out = std::move(value_);
    value_.reset();
    taken_ = taken_ || out.has_value();
    return out;
  }
  bool ready() const {
    std::lock_guard lock(mutex_);
    return value_.has_value();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
  bool taken_ = false;
  std::function<void()> wake_;
};

}  // namespace zevo::relay_transport
