// Opens the platform UDP sockets the IP transports run on.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "quic/udp_socket.hpp"
#include "zevo/src/socket/bind_plan.hpp"
#include "zevo/src/socket/socket_log.hpp"

namespace zevo {

namespace {
constexpr const char* TARGET = "zevo::socket::transports::ip";

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// The plain options are capped by the system's rmem_max/wmem_max (often far below what a gigabit burst needs);
// the forced ones are not, but need CAP_NET_ADMIN: tried first, the plain one when refused.
void ask_buffer(int fd, int forced, int option, const char* name) {
  int size = UDP_BUFFER_BYTES;
  if (::setsockopt(fd, SOL_SOCKET, forced, &size, sizeof size) == 0) return;
  if (::setsockopt(fd, SOL_SOCKET, option, &size, sizeof size) != 0)
    ZEVO_SOCKET_LOG(socket_log::Level::Debug, TARGET, std::string("failed to set ") + name + ": " + os_error(errno));
}
}  // namespace

UdpBinder system_udp_binder(boost::asio::any_io_executor executor) {
  return [executor](const IpConfig& config, const SocketAddr& addr)
             -> std::expected<std::shared_ptr<quorvel::quic::Socket>, std::string> {
    namespace asio = boost::asio;
    const bool v6 = !ip_config_is_v4(config);
    asio::ip::udp::socket sock(executor);
    boost::system::error_code ec;
    sock.open(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
    if (ec) return std::unexpected(os_error(ec.value()));
    const int fd = sock.native_handle();
    quorvel::quic::keep_from_children(fd);  // before anything can spawn a child holding it
    int one = 1;
    if (v6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
      return std::unexpected(os_error(errno));
    ask_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF, "receive buffer size");
    ask_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF, "send buffer size");
    sock.bind(addr.to_endpoint(), ec);
    if (ec) return std::unexpected(os_error(ec.value()));
    // Receive metadata, no fragmentation and offloads are the socket's own concern.
    auto adopted = quorvel::quic::UdpSocket::adopt(std::move(sock));
    if (!adopted) return std::unexpected(os_error(adopted.error().code.value()));
    return std::shared_ptr<quorvel::quic::Socket>(*std::move(adopted));
  };
}

}  // namespace zevo
