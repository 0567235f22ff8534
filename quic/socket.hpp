// The seam through which the QUIC transport reaches the network.
//
// The endpoint owns one Socket. It sends through `send` from any thread and receives through `try_recv` from its
// single receive loop. The socket never blocks: `send` hands every datagram to the network or drops it (UDP
// semantics; QUIC recovers), and `try_recv` either fills buffers at once or registers the given waker.
//
// Waker contract: a Waker is a cheap, copyable, thread-safe callable. When `try_recv` returns 0 it has arranged for
// the waker to be called once, from any thread, when receiving may succeed again. Spurious wake-ups are allowed; a
// lost one is not. Calling `try_recv` again before the wake-up may replace the registered waker.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>

namespace quorvel::quic {

using IpAddr = boost::asio::ip::address;
using SocketAddr = boost::asio::ip::udp::endpoint;

// The two ECN bits of the IP header (RFC 3168): 0 not ECT, 1 ECT(1), 2 ECT(0), 3 CE.
using EcnCodepoint = std::uint8_t;

// One send operation: one datagram, or with `segment_size` several datagrams of that size laid end to end (the last
// one may be shorter), sent with segmentation offload when the socket has it.
struct Transmit {
  SocketAddr destination;
  std::span<const std::byte> contents;
  std::optional<std::uint16_t> segment_size;
  std::optional<IpAddr> source;  // local IP to send from; none lets the kernel choose
  EcnCodepoint ecn = 0;
};

// What one receive buffer holds: `len` bytes made of datagrams of `stride` bytes each (the last may be shorter),
// all from `source`. `stride` == `len` for a single datagram.
struct RecvMeta {
  SocketAddr source;
  std::size_t len = 0;
  std::size_t stride = 0;
  std::optional<IpAddr> destination;  // local IP the datagrams were sent to, when known
  EcnCodepoint ecn = 0;
};

struct RecvBuffer {
  std::span<std::byte> data;  // filled by try_recv; capacity is data.size()
  RecvMeta meta;
};

using Waker = std::function<void()>;

struct SocketError {
  enum class Kind { Closed, Io, NoAddress, WouldBlock };
  Kind kind = Kind::Io;
  std::error_code code;  // the system error for Kind::Io
  std::string message;
};

class Socket {
 public:
  virtual ~Socket() = default;

  // Sends the transmits in order. Safe to call from several threads at once. Never blocks: a transmit the network
  // cannot take now is dropped. Fails only when the socket is closed (Kind::Closed); other failures are dropped
  // datagrams.
  virtual std::expected<void, SocketError> send(std::span<const Transmit> transmits) = 0;

  // Sends one transmit like `send`, but tells why it did not go: Kind::WouldBlock when the network cannot take it
  // now, Kind::Io with the system error for any other refusal. A socket that knows no more keeps `send`'s answer.
  virtual std::expected<void, SocketError> try_send(const Transmit& transmit) { return send(std::span(&transmit, 1)); }

  // Single consumer. Fills up to bufs.size() buffers and returns how many it filled; returns 0 after arranging for
  // `waker` to be called (see the contract above). A buffer receives several datagrams only when
  // max_receive_segments() > 1, and then needs room for that many. An error means the socket can no longer receive.
  virtual std::expected<std::size_t, SocketError> try_recv(std::span<RecvBuffer> bufs, const Waker& waker) = 0;

  // A descriptor that polls readable while `try_recv` may fill a buffer (level-triggered), so that a receive loop
  // on a thread of its own can block in poll(2) and wake straight from the kernel; -1 when the socket has none.
  // With a descriptor, `try_recv` with an empty waker arranges no wake-up. Any thread; stays the same for the
  // socket's life.
  virtual int wait_descriptor() const { return -1; }

  // The address the transport uses as the local side of its paths. Any thread.
  virtual std::expected<SocketAddr, SocketError> local_addr() const = 0;

  // Largest number of segments one Transmit may carry (1: no segmentation offload). Any thread.
  virtual std::size_t max_transmit_segments() const = 0;

  // Largest number of datagrams one receive buffer may carry (1: no receive offload). Any thread.
  virtual std::size_t max_receive_segments() const = 0;

  // Whether the IP layer may fragment sent datagrams. Any thread.
  virtual bool may_fragment() const = 0;
};

}  // namespace quorvel::quic
