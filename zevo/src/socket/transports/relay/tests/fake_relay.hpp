// A scripted relay connection for the relay actors' tests: dials, sends and reads complete when the test says so.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "zevo/src/socket/transports/relay/relay_conn.hpp"

namespace zevo::relay_transport::testing {

// Completions run on the caller's stack, with no thread or timer. A read stays parked in reader
// until deliver or end_stream answers it, while sends and closes are logged and by default succeed
// at once.
class FakeConn final : public RelayConn {
 public:
  struct Send {
    std::vector<relay::ClientToRelayMsg> msgs;
    // Stays null when the send was completed at once. It is set only with auto_complete_sends off,
    // and then the test must call it to finish the send.
    std::function<void(std::optional<std::string>)> done;
  };
  std::optional<IpAddr> local = boost::asio::ip::make_address("192.0.2.10");
  bool auto_complete_sends = true;
  std::vector<Send> sends;
  std::function<void(RecvOutcome)> reader;
  int closes = 0;

  std::optional<IpAddr> local_ip() const override { return local; }
  void start_send(std::vector<relay::ClientToRelayMsg> msgs, std::function<void(std::optional<std::string>)> done) override {
    // The send is recorded before its completion runs, so if done starts another send, that one
    // lands behind this one and the order in sends holds.
    sends.push_back({std::move(msgs), nullptr});
    if (auto_complete_sends) done(std::nullopt);
    else sends.back().done = std::move(done);
  }
  void start_recv(std::function<void(RecvOutcome)> done) override { reader = std::move(done); }
  void start_close(std::function<void(std::optional<std::string>)> done) override {
    ++closes;
    done(std::nullopt);
  }

  // Hands the actor one relay message (the actor must be reading).
  void deliver(relay::RelayToClientMsg m) {
    // The callback is taken out and the slot cleared before the call, because the callback may
    // call start_recv again. Clearing afterwards would wipe out that new read.
    auto r = std::move(reader);
    reader = nullptr;
    r(RecvOutcome(std::move(m)));
  }
  void end_stream() {
    auto r = std::move(reader);
    reader = nullptr;
    // An outcome holding no message stands for the end of the stream.
    r(RecvOutcome(std::nullopt));
  }
  // The payload of the last Ping the actor sent, if the last send was one.
  std::optional<std::array<std::uint8_t, 8>> last_ping() const {
    // Searches from the newest send backwards, so later sends without a Ping do not hide an
    // earlier one. Within one batch the first Ping wins.
    for (auto it = sends.rbegin(); it != sends.rend(); ++it)
      for (const auto& m : it->msgs)
        if (auto* p = std::get_if<relay::Ping>(&m)) return p->data;
    return std::nullopt;
  }
  std::size_t datagram_sends() const {
    // Counts messages, not calls: one send carrying two SendDatagrams adds 2.
    std::size_t n = 0;
    for (const auto& s : sends)
      for (const auto& m : s.msgs) n += std::holds_alternative<relay::SendDatagrams>(m);
    return n;
  }
};

class FakeDial final : public DialHandle {};

class FakeConnector final : public RelayConnector {
 public:
  enum class Mode { Pending, Connect, Refuse, DenyAuth };
  Mode mode = Mode::Pending;
  int dials = 0;
  std::function<void(DialOutcome)> pending;
  std::shared_ptr<FakeConn> last;

  std::unique_ptr<DialHandle> start_dial(std::function<void(DialOutcome)> done) override {
    ++dials;
    switch (mode) {
      // Only this mode leaves the dial open, and the test finishes it by calling pending. The
      // other modes call done before start_dial has returned its handle.
      case Mode::Pending: pending = std::move(done); break;
      case Mode::Connect:
        // The connection is shared with the dialer, so the test can go on driving it through last.
        last = std::make_shared<FakeConn>();
        done(DialOutcome(last));
        break;
      case Mode::Refuse: done(std::unexpected(relay::ConnectError::no_local_addr())); break;
      case Mode::DenyAuth:
        done(std::unexpected(relay::ConnectError::handshake(relay::HandshakeError::server_denied_auth("not on the list"))));
        break;
    }
    return std::make_unique<FakeDial>();
  }
};

}  // namespace zevo::relay_transport::testing
