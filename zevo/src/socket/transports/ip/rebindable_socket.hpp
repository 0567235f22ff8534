// A UDP socket that can be replaced by a new one bound like it, while senders and the receiver keep using it.
//
// After a major network change the old socket may be tied to an address that is gone; the socket actor rebinds.
// Sends and receives go to whichever socket is current; a receive waiting on the old one is woken so that it
// polls the new one. The local address the rest of the socket sees is published separately (by the actor), as a
// watchable value.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "quic/socket.hpp"
#include "rt/watchable.hpp"
#include "zevo/src/socket/socket_addr.hpp"

namespace zevo {

class RebindableSocket final : public quorvel::quic::Socket {
 public:
  // Binds a fresh socket to the given address; the error's text on failure.
  using Bind = std::function<std::expected<std::shared_ptr<quorvel::quic::Socket>, std::string>(const SocketAddr&)>;

  // `configured` is the bind address (port 0: any port); `bind` makes the replacement sockets.
  RebindableSocket(std::shared_ptr<quorvel::quic::Socket> inner, SocketAddr configured, Bind bind);

  std::expected<void, quorvel::quic::SocketError> send(std::span<const quorvel::quic::Transmit> transmits) override;
  std::expected<std::size_t, quorvel::quic::SocketError> try_recv(std::span<quorvel::quic::RecvBuffer> bufs,
                                                                  const quorvel::quic::Waker& waker) override;
  std::expected<quorvel::quic::SocketAddr, quorvel::quic::SocketError> local_addr() const override;
  std::size_t max_transmit_segments() const override;
  std::size_t max_receive_segments() const override;
  bool may_fragment() const override;

  // Closes the current socket and binds a new one: to the configured address, keeping the old local port when the
  // configured port is 0 and that port is still free, else the configured port. On failure the transport keeps
  // the old socket (closed, when it was a platform socket) and the error's text is returned; the next rebind tries
  // again. Any thread.
  std::expected<void, std::string> rebind();

  // The local address as published to the socket's local-address list.
  const quorvel::rt::Watchable<SocketAddr>& published_local_addr() const { return published_; }
  // Publishes `a`; true when it differs from the published one (its watchers are woken).
  bool publish_local_addr(const SocketAddr& a) { return published_.set(a); }

 private:
  std::shared_ptr<quorvel::quic::Socket> current() const;

  const SocketAddr configured_;
  const Bind bind_;
  mutable std::mutex mutex_;  // guards inner_, closed_by_rebind_ and waker_
  std::shared_ptr<quorvel::quic::Socket> inner_;
  std::shared_ptr<quorvel::quic::Socket> closed_by_rebind_;  // closed to free its port; not yet replaced
  quorvel::quic::Waker waker_;  // the receiver's last waker, woken after a rebind
  quorvel::rt::Watchable<SocketAddr> published_;
};

}  // namespace zevo
