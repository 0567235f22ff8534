// A UDP socket of the transport's Socket seam that can be bound anew after a network change.
//
//   auto sock = netmon::RebindableUdpSocket::bind(binder, addr);   // binder opens and binds one socket
//   ...                                                              // send/try_recv as on any quic::Socket
//   auto rebound = (*sock)->rebind();                                // after a major change
//
// rebind() closes the socket in use and binds a new one to the same IP and to the port the old one had (so an
// address given out before stays valid); when that port cannot be had again it falls back to the configured
// address (port 0 there picks a new one). A receive waiting on the old socket is woken and continues on the new
// one. Sends during the swap are dropped, as UDP may.
#pragma once

#include "quic/socket.hpp"
#include "rt/wait_fd.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace zevo::netmon {

class RebindableUdpSocket final : public quorvel::quic::Socket {
 public:
  using SocketAddr = quorvel::quic::SocketAddr;
  // Opens and binds one socket to the address; the text of an error is shown to the user as it is.
  using Binder =
      std::function<std::expected<std::shared_ptr<quorvel::quic::Socket>, std::string>(const SocketAddr& addr)>;

  static std::expected<std::shared_ptr<RebindableUdpSocket>, std::string> bind(Binder binder, SocketAddr addr);

  // Binds a new socket as described above and returns its local address. When both binds fail the socket has no
  // inner socket until a later rebind works: sends are dropped, receives wait, local_addr() fails with NoAddress.
  // Any thread; rebinds are serialised.
  std::expected<SocketAddr, std::string> rebind();

  // The address bind() was asked for.
  SocketAddr configured_addr() const { return configured_; }
  // How many rebinds succeeded (for tests and logs).
  std::uint64_t generation() const;

  std::expected<void, quorvel::quic::SocketError> send(std::span<const quorvel::quic::Transmit> transmits) override;
  std::expected<std::size_t, quorvel::quic::SocketError> try_recv(std::span<quorvel::quic::RecvBuffer> bufs,
                                                                  const quorvel::quic::Waker& waker) override;
  std::expected<SocketAddr, quorvel::quic::SocketError> local_addr() const override;
  std::size_t max_transmit_segments() const override;
  std::size_t max_receive_segments() const override;
  bool may_fragment() const override;
  // Watches the socket in use, whichever that is after a rebind; -1 when the first socket had no descriptor.
  int wait_descriptor() const override { return waits_ ? waits_->fd() : -1; }

  RebindableUdpSocket(Binder binder, SocketAddr configured, std::shared_ptr<quorvel::quic::Socket> inner);

 private:
  std::shared_ptr<quorvel::quic::Socket> inner() const;

  Binder binder_;
  SocketAddr configured_;
  std::mutex rebind_mutex_;  // serialises rebind()
  mutable std::mutex mutex_;  // guards every field below
  std::shared_ptr<quorvel::quic::Socket> inner_;
  SocketAddr last_local_;  // the local address of the latest inner socket
  quorvel::quic::Waker waker_;  // the latest receive waker, woken on a swap
  std::uint64_t generation_ = 0;
  std::unique_ptr<quorvel::rt::WaitSet> waits_;  // over the inner socket's own descriptor; set only when made
};

}  // namespace zevo::netmon
