// A plain UDP socket implementing the transport's Socket seam, with batched system calls (sendmmsg/recvmmsg) and
// UDP segmentation offload (GSO) and receive offload (GRO) where the kernel has them.
#pragma once

#include "quic/socket.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <memory>
#include <mutex>

namespace quorvel::quic {

// Marks a descriptor close-on-exec (asio opens sockets without it).
void keep_from_children(int fd);

class UdpSocket final : public Socket, public std::enable_shared_from_this<UdpSocket> {
 public:
  struct Options {
    bool gso = true;  // use segmentation offload when the kernel supports it
    bool gro = true;  // use receive offload when the kernel supports it
    int buffer_bytes = 8 << 20;  // SO_SNDBUF and SO_RCVBUF wish (forced when running as root)
  };

  // Binds a UDP socket to `addr` (port 0 picks a free port). An IPv6 wildcard address also receives IPv4.
  static std::expected<std::shared_ptr<UdpSocket>, SocketError> bind(boost::asio::any_io_executor executor,
                                                                     SocketAddr addr, Options options);
  static std::expected<std::shared_ptr<UdpSocket>, SocketError> bind(boost::asio::any_io_executor executor,
                                                                     SocketAddr addr) {
    return bind(std::move(executor), addr, Options{});
  }

  // Takes a socket its caller opened and bound with its own choices (family, IPV6_V6ONLY, buffer sizes): makes it
  // non-blocking, asks for what this class reads of each datagram (destination address, ECN), keeps the kernel from
  // fragmenting and turns on the offloads that are wanted and that the kernel has. Errors: Kind::Io.
  static std::expected<std::shared_ptr<UdpSocket>, SocketError> adopt(boost::asio::ip::udp::socket bound,
                                                                      bool gso = true, bool gro = true);

  ~UdpSocket() override;

  std::expected<void, SocketError> send(std::span<const Transmit> transmits) override;
  std::expected<void, SocketError> try_send(const Transmit& transmit) override;
  std::expected<std::size_t, SocketError> try_recv(std::span<RecvBuffer> bufs, const Waker& waker) override;
  int wait_descriptor() const override { return fd_; }
  std::expected<SocketAddr, SocketError> local_addr() const override;
  std::size_t max_transmit_segments() const override { return gso_segments_.load(std::memory_order_relaxed); }
  std::size_t max_receive_segments() const override { return gro_segments_; }
  bool may_fragment() const override { return false; }

  // Stops sending and receiving; a registered waker is called. Any thread.
  void close();

  // Datagrams the kernel refused to take (buffer full or other send errors), for diagnostics.
  std::uint64_t send_drops() const { return send_drops_.load(std::memory_order_relaxed); }

  UdpSocket(boost::asio::ip::udp::socket socket, std::size_t gso, std::size_t gro, bool v6);
  // `send`, keeping the first refusal in `failure` when given.
  std::expected<void, SocketError> send_noting(std::span<const Transmit> transmits, std::optional<SocketError>* failure);

 private:
  void arm_read_wait(const Waker& waker);
  void leave_reactor();

  boost::asio::ip::udp::socket socket_;
  int fd_;
  bool v6_;
  std::atomic<std::size_t> gso_segments_;  // drops to 1 when the device refuses offload
  std::size_t gro_segments_;
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> send_drops_{0};
  // Guards the initiation of reactor waits on socket_ (asio socket objects are not safe for concurrent calls).
  std::mutex wait_mutex_;
  bool read_wait_armed_ = false;  // guarded by wait_mutex_
  std::atomic<bool> released_{false};  // set under wait_mutex_; fd_ is ours alone, the reactor no longer watches it
  Waker read_waker_;              // guarded by wait_mutex_
};

}  // namespace quorvel::quic
