// The object the QUIC transport uses as its UDP socket: every transport of the socket behind one receive call that
// alternates between them, the send path, and the local address the transport sees.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quic/socket.hpp"
#include "rt/wait_fd.hpp"
#include "zevo/src/socket/send_path.hpp"
#include "zevo/src/socket/transports/ip/ip_config.hpp"
#include "zevo/src/socket/transports/ip/rebindable_socket.hpp"
#include "zevo/src/socket/transports/transport_io.hpp"

namespace zevo {

class Socket;

struct IpTransport {
  std::shared_ptr<quorvel::quic::Socket> socket;
  IpConfig config;
  std::shared_ptr<SocketMetrics> metrics;
  // The same socket as a rebindable one, with its published local address; absent for sockets a test made.
  std::shared_ptr<RebindableSocket> rebindable;
};

struct IpTransports {
  std::vector<IpTransport> v4;
  std::optional<std::size_t> default_v4_index;
  std::vector<IpTransport> v6;
  std::optional<std::size_t> default_v6_index;
};

struct Transports {
  IpTransports ip;
  std::vector<std::shared_ptr<RelayTransport>> relay;
  std::vector<std::shared_ptr<CustomTransport>> custom;
};

// [fd15:70a:510b:0:ffff:ffff:ffff:ffff]:12345: the local address given for relay and custom transports.
SocketAddr placeholder_local_addr();

// Builds the transports sender the way `create_sender` does: IP senders sharing the sockets, the relays, one
// sender of each custom transport, and the segment limit over IP sockets and custom transports (1 without any).
std::shared_ptr<const TransportsSender> make_transports_sender(const Transports& t);

class Transport final : public quorvel::quic::Socket {
 public:
  Transport(std::shared_ptr<zevo::Socket> sock, Transports transports);

  // The send path for each transmit, in order. Fails only on a closed socket. Any thread.
  std::expected<void, quorvel::quic::SocketError> send(std::span<const quorvel::quic::Transmit> transmits) override;
  // Fills at most one buffer. Single consumer (the QUIC endpoint's receive loop).
  std::expected<std::size_t, quorvel::quic::SocketError> try_recv(std::span<quorvel::quic::RecvBuffer> bufs,
                                                                  const quorvel::quic::Waker& waker) override;
  std::expected<quorvel::quic::SocketAddr, quorvel::quic::SocketError> local_addr() const override;
  std::size_t max_transmit_segments() const override { return sender_.max_transmit_segments(); }
  std::size_t max_receive_segments() const override;
  bool may_fragment() const override;
  // Readable while an IP socket holds a datagram or another transport has woken; -1 when an IP socket has no
  // descriptor of its own (sockets a test made).
  int wait_descriptor() const override { return waits_ ? waits_->fd() : -1; }

  // A new sender over the same transports (the transport's `create_sender`).
  Sender create_sender() const;
  const Transports& transports() const { return transports_; }
  const std::shared_ptr<zevo::Socket>& socket() const { return sock_; }
  // "Transport { sock: Socket, transports: Transports { .. } }"
  std::string debug_form() const;

 private:
  struct Source {
    enum class Kind { V4, V6, Relay, Custom } kind;
    std::size_t index;
  };
  static std::vector<Source> poll_order(const Transports& t, bool odd);
  void handle_received(quorvel::quic::RecvBuffer& buf, const RecvInfo& info);

  std::shared_ptr<zevo::Socket> sock_;
  Transports transports_;
  Sender sender_;
  // The two orders receive calls alternate between, made once: the transports never change.
  const std::array<std::vector<Source>, 2> poll_orders_;
  std::uint64_t poll_recv_counter_ = 0;  // owned by the single receiver
  RecvInfo recv_info_;
  std::uint64_t consecutive_total_recv_failures_ = 0;
  std::unique_ptr<quorvel::rt::WaitSet> waits_;  // the IP sockets' descriptors and the wake event
  std::shared_ptr<quorvel::rt::EventFd> wake_;   // shared with the wakers the other transports hold
  quorvel::quic::Waker wake_waker_;
};

// Eight calls in a row in which every transport fails end the receiving.
inline constexpr std::uint64_t MAX_CONSECUTIVE_TOTAL_RECV_FAILURES = 7;

}  // namespace zevo
