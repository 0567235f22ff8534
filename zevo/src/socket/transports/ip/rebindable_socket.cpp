#include "zevo/src/socket/transports/ip/rebindable_socket.hpp"

#include "quic/udp_socket.hpp"

namespace zevo {

namespace quic = quorvel::quic;

namespace {
SocketAddr local_of(const quic::Socket& s) {
  auto a = s.local_addr();
  return a ? SocketAddr::from_endpoint(*a) : SocketAddr{};
}
}  // namespace

RebindableSocket::RebindableSocket(std::shared_ptr<quic::Socket> inner, SocketAddr configured, Bind bind)
    : configured_(std::move(configured)), bind_(std::move(bind)), inner_(std::move(inner)),
      published_(local_of(*inner_)) {}

std::shared_ptr<quic::Socket> RebindableSocket::current() const {
  std::lock_guard lock(mutex_);
  return inner_;
}

std::expected<void, quic::SocketError> RebindableSocket::send(std::span<const quic::Transmit> transmits) {
  return current()->send(transmits);
}

std::expected<std::size_t, quic::SocketError> RebindableSocket::try_recv(std::span<quic::RecvBuffer> bufs,
                                                                        const quic::Waker& waker) {
  std::shared_ptr<quic::Socket> s;
  {
    std::lock_guard lock(mutex_);
    waker_ = waker;
    s = inner_;
  }
  auto r = s->try_recv(bufs, waker);
  // A socket we closed for a rebind is no failure of the transport: the receiver is woken once the new socket is
  // in place (or, when the rebind failed, waits for the next one).
  if (!r && r.error().kind == quic::SocketError::Kind::Closed) {
    std::lock_guard lock(mutex_);
    if (s == closed_by_rebind_ || s != inner_) return 0;
  }
  return r;
}

std::expected<quic::SocketAddr, quic::SocketError> RebindableSocket::local_addr() const {
  return current()->local_addr();
}
std::size_t RebindableSocket::max_transmit_segments() const { return current()->max_transmit_segments(); }
std::size_t RebindableSocket::max_receive_segments() const { return current()->max_receive_segments(); }
bool RebindableSocket::may_fragment() const { return current()->may_fragment(); }

std::expected<void, std::string> RebindableSocket::rebind() {
  std::shared_ptr<quic::Socket> old = current();
  const SocketAddr old_local = local_of(*old);
  // The old socket must let go of its port before the new one can take it.
  auto udp = std::dynamic_pointer_cast<quic::UdpSocket>(old);
  if (udp) {
    {
      std::lock_guard lock(mutex_);
      closed_by_rebind_ = old;
    }
    udp->close();
  }

  std::expected<std::shared_ptr<quic::Socket>, std::string> fresh = std::unexpected(std::string());
  if (configured_.port == 0 && old_local.port != 0) {
    SocketAddr same = configured_;
    same.port = old_local.port;
    fresh = bind_(same);
  }
  if (!fresh) fresh = bind_(configured_);
  if (!fresh) return std::unexpected(fresh.error());

  quic::Waker waker;
  {
    std::lock_guard lock(mutex_);
    inner_ = *fresh;
    closed_by_rebind_.reset();
    waker = waker_;
  }
  if (waker) waker();
  return {};
}

}  // namespace zevo
