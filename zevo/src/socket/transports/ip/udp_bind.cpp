// Opens the platform UDP sockets the IP transports run on.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstring>

#include "quic/udp_socket.hpp"
#include "zevo/src/socket/bind_plan.hpp"
#include "zevo/src/socket/socket_log.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace zevo {

namespace {
constexpr const char* TARGET = "zevo::socket::transports::ip";
// Fixed by the kernel: most segments in one offloaded send or receive (UDP_MAX_SEGMENTS).
constexpr std::size_t KERNEL_MAX_SEGMENTS = 64;

std::string os_error(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

void ask_buffer(int fd, int option, const char* name) {
  int size = UDP_BUFFER_BYTES;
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
    const int fd = sock.native_handle();  // asio opens it close-on-exec
    int one = 1;
    if (v6 && ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0)
      return std::unexpected(os_error(errno));
    ask_buffer(fd, SO_RCVBUF, "receive buffer size");
    ask_buffer(fd, SO_SNDBUF, "send buffer size");
    sock.bind(addr.to_endpoint(), ec);
    if (ec) return std::unexpected(os_error(ec.value()));
    sock.non_blocking(true, ec);
    if (ec) return std::unexpected(os_error(ec.value()));
    // Destination address and ECN of received datagrams.
    if (v6) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, &one, sizeof one);
      int probe = IPV6_PMTUDISC_PROBE;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &probe, sizeof probe);
    } else {
      ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
      ::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &one, sizeof one);
      int probe = IP_PMTUDISC_PROBE;  // QUIC sizes its own packets; never fragment
      ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &probe, sizeof probe);
    }
    std::size_t gso = 1, gro = 1;
    int val = 0;
    socklen_t len = sizeof val;
    if (::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &val, &len) == 0) gso = KERNEL_MAX_SEGMENTS;
    if (::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0) gro = KERNEL_MAX_SEGMENTS;
    return std::make_shared<quorvel::quic::UdpSocket>(std::move(sock), gso, gro, v6);
  };
}

}  // namespace zevo
