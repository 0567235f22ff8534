#include "zevo/src/netmon/rebindable_udp_socket.hpp"

#include "quic/udp_socket.hpp"

#include <chrono>
#include <thread>

namespace zevo::netmon {

namespace quic = quorvel::quic;

std::expected<std::shared_ptr<RebindableUdpSocket>, std::string> RebindableUdpSocket::bind(Binder binder,
                                                                                          SocketAddr addr) {
  auto inner = binder(addr);
  if (!inner) return std::unexpected(inner.error());
  return std::make_shared<RebindableUdpSocket>(std::move(binder), addr, std::move(*inner));
}

RebindableUdpSocket::RebindableUdpSocket(Binder binder, SocketAddr configured, std::shared_ptr<quic::Socket> inner)
    : binder_(std::move(binder)), configured_(configured), inner_(std::move(inner)) {
  if (auto local = inner_->local_addr()) last_local_ = *local;
  // One descriptor across rebinds: it watches whichever socket is in use.
  if (inner_->wait_descriptor() >= 0) {
    waits_ = std::make_unique<quorvel::rt::WaitSet>();
    waits_->add(inner_->wait_descriptor());
  }
}

std::shared_ptr<quic::Socket> RebindableUdpSocket::inner() const {
  std::lock_guard lock(mutex_);
  return inner_;
}

std::uint64_t RebindableUdpSocket::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

namespace {
// Our choice: about 20 ms in all, far longer than a non-blocking send or receive takes.
constexpr int kSamePortAttempts = 10;
constexpr auto kSamePortRetryGap = std::chrono::milliseconds(2);
}  // namespace

std::expected<RebindableUdpSocket::SocketAddr, std::string> RebindableUdpSocket::rebind() {
  std::lock_guard serial(rebind_mutex_);
  std::shared_ptr<quic::Socket> old;
  SocketAddr wanted;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(inner_, nullptr);
    wanted = SocketAddr(configured_.address(), last_local_.port());
  }
  // The old socket must let go of its port before the new one can take it.
  if (old && waits_) waits_->remove(old->wait_descriptor());
  if (auto* udp = dynamic_cast<quic::UdpSocket*>(old.get())) udp->close();
  old.reset();

  // A send or receive still inside its system call on another thread holds the old socket, and with it the port,
  // for a moment after the close. Where the configured address is that same port there is nothing to fall back to,
  // so it is tried again a few times: a node bound to a fixed port could otherwise lose its only socket to one
  // network change.
  auto fresh = binder_(wanted);
  for (int attempt = 1; !fresh && wanted == configured_ && attempt < kSamePortAttempts; ++attempt) {
    std::this_thread::sleep_for(kSamePortRetryGap);
    fresh = binder_(wanted);
  }
  if (!fresh && wanted != configured_) fresh = binder_(configured_);
  quic::Waker waker;
  if (!fresh) {
    std::lock_guard lock(mutex_);
    waker = waker_;
  } else {
    std::lock_guard lock(mutex_);
    inner_ = *fresh;
    if (waits_) waits_->add(inner_->wait_descriptor());
    if (auto local = inner_->local_addr()) last_local_ = *local;
    ++generation_;
    waker = waker_;
  }
  // A receive that waited on the old socket registers again on the new one.
  if (waker) waker();
  if (!fresh) return std::unexpected(fresh.error());
  auto local = (*fresh)->local_addr();
  if (!local) return std::unexpected(local.error().message);
  return *local;
}

std::expected<void, quic::SocketError> RebindableUdpSocket::send(std::span<const quic::Transmit> transmits) {
  auto s = inner();
  if (!s) return {};  // between sockets: dropped, as UDP may
  auto sent = s->send(transmits);
  // A send that raced with a rebind met the closed old socket: also only a dropped datagram.
  if (!sent && sent.error().kind == quic::SocketError::Kind::Closed && inner() != s) return {};
  return sent;
}

std::expected<std::size_t, quic::SocketError> RebindableUdpSocket::try_recv(std::span<quic::RecvBuffer> bufs,
                                                                           const quic::Waker& waker) {
  std::shared_ptr<quic::Socket> s;
  {
    std::lock_guard lock(mutex_);
    waker_ = waker;
    s = inner_;
  }
  if (!s) return 0;  // the next successful rebind wakes the waker
  auto got = s->try_recv(bufs, waker);
  if (!got && inner() != s) {
    if (waker) waker();
    return 0;  // the old socket closed under us; the caller tries again on the new one
  }
  return got;
}

std::expected<RebindableUdpSocket::SocketAddr, quic::SocketError> RebindableUdpSocket::local_addr() const {
  auto s = inner();
  if (!s) return std::unexpected(quic::SocketError{quic::SocketError::Kind::NoAddress, {}, "socket is being rebound"});
  return s->local_addr();
}

std::size_t RebindableUdpSocket::max_transmit_segments() const {
  auto s = inner();
  return s ? s->max_transmit_segments() : 1;
}

std::size_t RebindableUdpSocket::max_receive_segments() const {
  auto s = inner();
  return s ? s->max_receive_segments() : 1;
}

bool RebindableUdpSocket::may_fragment() const {
  auto s = inner();
  return s ? s->may_fragment() : false;
}

}  // namespace zevo::netmon
