// An in-memory stand-in for one UDP socket: records what is sent, hands out scripted receive results.
#pragma once

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "quic/socket.hpp"

namespace zevo::testing {

// One mutex guards everything that changes, so a test may inspect or script the socket while other
// threads use it.
class FakeUdpSocket final : public quorvel::quic::Socket {
 public:
  struct Sent {
    quorvel::quic::SocketAddr destination;
    std::vector<std::byte> contents;
    std::optional<std::uint16_t> segment_size;
    std::optional<quorvel::quic::IpAddr> source;
  };
  struct Incoming {
    quorvel::quic::SocketAddr source;
    std::vector<std::byte> data;
    std::optional<std::size_t> stride;  // none: the datagram's own length
  };

  // `gso` and `gro` are only reported as the segment limits; sends and receives are not held to
  // them.
  explicit FakeUdpSocket(quorvel::quic::SocketAddr local, std::size_t gso = 1, std::size_t gro = 1)
      : local_(local), gso_(gso), gro_(gro) {}

  std::expected<void, quorvel::quic::SocketError> send(std::span<const quorvel::quic::Transmit> ts) override {
    std::lock_guard lock(mutex_);
    // Checked once for the whole batch, so a batch is recorded completely or not at all.
    if (closed_) return std::unexpected(quorvel::quic::SocketError{quorvel::quic::SocketError::Kind::Closed, {}, "connection closed"});
    for (const auto& t : ts) sent_.push_back({t.destination, {t.contents.begin(), t.contents.end()}, t.segment_size, t.source});
    return {};
  }
  std::expected<void, quorvel::quic::SocketError> try_send(const quorvel::quic::Transmit& t) override {
    {
      // The lock must be released before send() is called, which takes the same non-recursive
      // mutex. A closed socket skips the scripted refusal and gets its Closed error from send().
      std::lock_guard lock(mutex_);
      if (send_refusal_ && !closed_) return std::unexpected(*send_refusal_);
    }
    return send(std::span(&t, 1));
  }
  std::expected<std::size_t, quorvel::quic::SocketError> try_recv(std::span<quorvel::quic::RecvBuffer> bufs,
                                                                  const quorvel::quic::Waker& waker) override {
    std::lock_guard lock(mutex_);
    // Counted before any outcome is chosen, so failed and empty polls count too.
    ++polls_;
    // A scripted failure comes before queued datagrams, which stay queued until it is switched
    // off.
    if (fail_) return std::unexpected(quorvel::quic::SocketError{quorvel::quic::SocketError::Kind::Io, {}, "boom"});
    if (incoming_.empty()) {
      waker_ = waker;
      return 0;
    }
    auto in = std::move(incoming_.front());
    incoming_.pop_front();
    // Hands out one entry per call, however many buffers are offered. The caller must pass at
    // least one, with room for the entire entry, as the copy is not bounded by the buffer's size.
    auto& b = bufs[0];
    std::memcpy(b.data.data(), in.data.data(), in.data.size());
    // Clears what an earlier receive may have left in a reused buffer.
    b.meta = {};
    b.meta.source = in.source;
    b.meta.len = in.data.size();
    // A stride shorter than the data describes several datagrams received as one: 3000 bytes with
    // stride 1000 stand for three.
    b.meta.stride = in.stride ? *in.stride : in.data.size();
    return 1;
  }
  std::expected<quorvel::quic::SocketAddr, quorvel::quic::SocketError> local_addr() const override { return local_; }
  std::size_t max_transmit_segments() const override { return gso_; }
  std::size_t max_receive_segments() const override { return gro_; }
  bool may_fragment() const override { return false; }

  // Returns a copy, so the result stays valid while more is sent.
  std::vector<Sent> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  void push(Incoming in) {
    std::lock_guard lock(mutex_);
    incoming_.push_back(std::move(in));
  }
  // Every later try_send is refused with `e` (none: sends go again).
  void refuse_sends(std::optional<quorvel::quic::SocketError> e) {
    std::lock_guard lock(mutex_);
    send_refusal_ = std::move(e);
  }
  void set_failing(bool f) {
    std::lock_guard lock(mutex_);
    fail_ = f;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  int polls() const {
    std::lock_guard lock(mutex_);
    return polls_;
  }

 private:
  mutable std::mutex mutex_;
  quorvel::quic::SocketAddr local_;
  std::size_t gso_, gro_;
  std::vector<Sent> sent_;
  std::deque<Incoming> incoming_;
  quorvel::quic::Waker waker_;
  // Consulted by try_send alone; send() goes through regardless.
  std::optional<quorvel::quic::SocketError> send_refusal_;
  bool fail_ = false;
  // Stops sends but not receives, and is never reset.
  bool closed_ = false;
  int polls_ = 0;
};

}  // namespace zevo::testing
