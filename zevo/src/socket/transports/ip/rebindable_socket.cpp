/*
 * Seeds the published address from the socket and forwards rebinds; a successful rebind only
 * returns the new address, so the caller has to publish it.
 */
#include "zevo/src/socket/transports/ip/rebindable_socket.hpp"

namespace zevo {

namespace {
SocketAddr local_of(const quorvel::quic::Socket& s) {
  auto a = s.local_addr();
  // A failed lookup gives a default SocketAddr.
  return a ? SocketAddr::from_endpoint(*a) : SocketAddr{};
}
}  // namespace

RebindableSocket::RebindableSocket(std::shared_ptr<netmon::RebindableUdpSocket> socket)
    : socket_(std::move(socket)), published_(local_of(*socket_)) {}

std::expected<SocketAddr, std::string> RebindableSocket::rebind() {
  auto fresh = socket_->rebind();
  if (!fresh) return std::unexpected(fresh.error());
  return SocketAddr::from_endpoint(*fresh);
}

}  // namespace zevo
