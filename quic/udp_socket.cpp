#include "quic/udp_socket.hpp"

#include <boost/asio/post.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace quorvel::quic {
namespace {

namespace asio = boost::asio;

// Our choice: the kernel's own limit for one GSO send (UDP_MAX_SEGMENTS) and for one GRO buffer.
constexpr std::size_t kMaxSegments = 64;
// Our choice: datagrams per sendmmsg/recvmmsg call; enough to amortise the system call.
constexpr std::size_t kBatch = 64;
constexpr std::size_t kControlBytes = 128;
// Fixed by UDP over IPv4: the largest payload, and so the largest total of one segmented send.
constexpr std::size_t kMaxSegmentedBytes = 65507;

SocketError io_error(int err, const char* what) {
  return SocketError{SocketError::Kind::Io, std::error_code(err, std::system_category()),
                     std::string(what) + ": " + std::strerror(err)};
}

// Writes `addr` in the family of the socket; an IPv4 address on an IPv6 socket becomes ::ffff:a.b.c.d, an
// IPv4-mapped address on an IPv4 socket becomes plain IPv4. Returns the length, or 0 when it cannot be expressed.
socklen_t to_sockaddr(const SocketAddr& addr, bool socket_v6, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  auto ip = addr.address();
  if (socket_v6) {
    asio::ip::address_v6 v6;
    if (ip.is_v4()) {
      v6 = asio::ip::make_address_v6(asio::ip::v4_mapped, ip.to_v4());
    } else {
      v6 = ip.to_v6();
    }
    auto* sa = reinterpret_cast<sockaddr_in6*>(&out);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(addr.port());
    auto bytes = v6.to_bytes();
    std::memcpy(&sa->sin6_addr, bytes.data(), 16);
    sa->sin6_scope_id = v6.scope_id();
    return sizeof(sockaddr_in6);
  }
  asio::ip::address_v4 v4;
  if (ip.is_v4()) {
    v4 = ip.to_v4();
  } else if (ip.to_v6().is_v4_mapped()) {
    v4 = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  } else {
    return 0;
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(&out);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(addr.port());
  auto bytes = v4.to_bytes();
  std::memcpy(&sa->sin_addr, bytes.data(), 4);
  return sizeof(sockaddr_in);
}

SocketAddr from_sockaddr(const sockaddr_storage& in) {
  if (in.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&in);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &sa->sin_addr, 4);
    return SocketAddr(asio::ip::address_v4(b), ntohs(sa->sin_port));
  }
  const auto* sa = reinterpret_cast<const sockaddr_in6*>(&in);
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), &sa->sin6_addr, 16);
  return SocketAddr(asio::ip::address_v6(b, sa->sin6_scope_id), ntohs(sa->sin6_port));
}

// Fills the control block of one outgoing message; returns its length.
std::size_t write_control(const Transmit& t, bool socket_v6, std::byte* control) {
  msghdr fake{};
  fake.msg_control = control;
  fake.msg_controllen = kControlBytes;
  std::size_t used = 0;
  cmsghdr* cm = CMSG_FIRSTHDR(&fake);
  auto add = [&](int level, int type, const void* data, std::size_t len) {
    cm->cmsg_level = level;
    cm->cmsg_type = type;
    cm->cmsg_len = CMSG_LEN(len);
    std::memcpy(CMSG_DATA(cm), data, len);
    used += CMSG_SPACE(len);
    cm = reinterpret_cast<cmsghdr*>(reinterpret_cast<std::byte*>(cm) + CMSG_SPACE(len));
  };
  if (t.segment_size && *t.segment_size < t.contents.size()) {
    std::uint16_t seg = *t.segment_size;
    add(SOL_UDP, UDP_SEGMENT, &seg, sizeof seg);
  }
  bool dest_v4 = t.destination.address().is_v4() ||
                 (t.destination.address().is_v6() && t.destination.address().to_v6().is_v4_mapped());
  if (t.ecn != 0) {
    int tos = t.ecn & 3;
    if (socket_v6 && !dest_v4) {
      add(IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
    } else if (!socket_v6) {
      add(IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    }
  }
  if (t.source) {
    if (t.source->is_v4() && !socket_v6) {
      in_pktinfo pi{};
      auto b = t.source->to_v4().to_bytes();
      std::memcpy(&pi.ipi_spec_dst, b.data(), 4);
      add(IPPROTO_IP, IP_PKTINFO, &pi, sizeof pi);
    } else if (socket_v6) {
      in6_pktinfo pi{};
      auto v6 = t.source->is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, t.source->to_v4())
                                  : t.source->to_v6();
      auto b = v6.to_bytes();
      std::memcpy(&pi.ipi6_addr, b.data(), 16);
      add(IPPROTO_IPV6, IPV6_PKTINFO, &pi, sizeof pi);
    }
  }
  return used;
}

void read_control(msghdr& msg, RecvMeta& meta) {
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
      int seg = 0;
      std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
      if (seg > 0) meta.stride = static_cast<std::size_t>(seg);
    } else if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
      in_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &pi.ipi_addr, 4);
      meta.destination = asio::ip::address_v4(b);
    } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo pi;
      std::memcpy(&pi, CMSG_DATA(cm), sizeof pi);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &pi.ipi6_addr, 16);
      meta.destination = asio::ip::address_v6(b);
    } else if (cm->cmsg_level == IPPROTO_IP && (cm->cmsg_type == IP_TOS || cm->cmsg_type == IP_RECVTOS)) {
      std::uint8_t tos = 0;
      std::memcpy(&tos, CMSG_DATA(cm), 1);
      meta.ecn = tos & 3;
    } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_TCLASS) {
      int tc = 0;
      std::memcpy(&tc, CMSG_DATA(cm), sizeof tc);
      meta.ecn = static_cast<EcnCodepoint>(tc & 3);
    }
  }
}

}  // namespace

UdpSocket::UdpSocket(asio::ip::udp::socket socket, std::size_t gso, std::size_t gro, bool v6)
    : socket_(std::move(socket)), fd_(socket_.native_handle()), v6_(v6), gso_segments_(gso), gro_segments_(gro) {}

// Asio opens sockets inheritable: a child the process spawns (the adapter's setup commands) would hold the port
// until it exits, and a rebind to the same port in that time fails.
void keep_from_children(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

UdpSocket::~UdpSocket() { close(); }

std::expected<std::shared_ptr<UdpSocket>, SocketError> UdpSocket::bind(asio::any_io_executor executor,
                                                                       SocketAddr addr, Options options) {
  boost::system::error_code ec;
  asio::ip::udp::socket sock(executor);
  bool v6 = addr.address().is_v6();
  sock.open(v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
  if (ec) return std::unexpected(io_error(ec.value(), "open"));
  int fd = sock.native_handle();
  keep_from_children(fd);
  int zero = 0;
  if (v6 && addr.address().to_v6().is_unspecified()) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  sock.bind(addr, ec);
  if (ec) return std::unexpected(io_error(ec.value(), "bind"));
  int buf = options.buffer_bytes;
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &buf, sizeof buf) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  }
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  }
  return adopt(std::move(sock), options.gso, options.gro);
}

std::expected<std::shared_ptr<UdpSocket>, SocketError> UdpSocket::adopt(asio::ip::udp::socket sock, bool gso_wanted,
                                                                        bool gro_wanted) {
  boost::system::error_code ec;
  sock.non_blocking(true, ec);
  if (ec) return std::unexpected(io_error(ec.value(), "non_blocking"));
  auto local = sock.local_endpoint(ec);
  if (ec) return std::unexpected(io_error(ec.value(), "local address"));
  const bool v6 = local.address().is_v6();
  const int fd = sock.native_handle();
  keep_from_children(fd);
  const int one = 1;
  // IPv4 datagrams pass a v6 socket only when it is dual-stack, and then report through the IPv4 options.
  bool v4_passes = !v6;
  if (v6) {
    int only = 1;
    socklen_t len = sizeof only;
    v4_passes = ::getsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, &len) == 0 && only == 0;
  }
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVTCLASS, &one, sizeof one);
  }
  if (v4_passes) {
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_IP, IP_RECVTOS, &one, sizeof one);
  }
  // Our datagrams must not be fragmented: QUIC sizes its packets itself (RFC 9000 section 14).
  if (v6) {
    int pmtu = IPV6_PMTUDISC_PROBE;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtu, sizeof pmtu);
  }
  if (v4_passes) {
    int pmtu = IP_PMTUDISC_PROBE;
    ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
  }

  std::size_t gso = 1;
  if (gso_wanted) {
    int val = 0;
    socklen_t len = sizeof val;
    if (::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &val, &len) == 0) gso = kMaxSegments;
  }
  std::size_t gro = 1;
  if (gro_wanted && ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0) gro = kMaxSegments;
  return std::make_shared<UdpSocket>(std::move(sock), gso, gro, v6);
}

void UdpSocket::close() {
  if (closed_.exchange(true)) return;
  std::lock_guard lock(wait_mutex_);
  // Wakes a receive thread blocked in poll(2) on the descriptor; closing it alone would not.
  ::shutdown(fd_, SHUT_RDWR);
  boost::system::error_code ec;
  if (released_) {
    ::close(fd_);
  } else {
    socket_.cancel(ec);
    socket_.close(ec);
  }
  if (read_waker_) {
    auto w = std::move(read_waker_);
    read_waker_ = nullptr;
    w();
  }
}

std::expected<SocketAddr, SocketError> UdpSocket::local_addr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return std::unexpected(io_error(errno, "getsockname"));
  }
  return from_sockaddr(ss);
}

std::expected<void, SocketError> UdpSocket::send(std::span<const Transmit> transmits) {
  return send_noting(transmits, nullptr);
}

std::expected<void, SocketError> UdpSocket::try_send(const Transmit& transmit) {
  std::optional<SocketError> failure;
  if (auto sent = send_noting(std::span(&transmit, 1), &failure); !sent) return sent;
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

std::expected<void, SocketError> UdpSocket::send_noting(std::span<const Transmit> transmits,
                                                        std::optional<SocketError>* failure) {
  const auto note = [failure](SocketError error) {
    if (failure && !*failure) *failure = std::move(error);
  };
  if (closed_.load(std::memory_order_acquire)) {
    return std::unexpected(SocketError{SocketError::Kind::Closed, {}, "connection closed"});
  }
  // A segmented send above the UDP size limit fails as a whole: split it on segment boundaries first.
  for (const auto& t : transmits) {
    if (t.segment_size && t.contents.size() > kMaxSegmentedBytes) {
      std::vector<Transmit> split;
      for (const auto& u : transmits) {
        if (!u.segment_size || u.contents.size() <= kMaxSegmentedBytes) {
          split.push_back(u);
          continue;
        }
        std::size_t step = std::max<std::size_t>(1, kMaxSegmentedBytes / *u.segment_size) * *u.segment_size;
        for (std::size_t off = 0; off < u.contents.size(); off += step) {
          Transmit part = u;
          part.contents = u.contents.subspan(off, std::min(step, u.contents.size() - off));
          split.push_back(part);
        }
      }
      return send_noting(split, failure);
    }
  }
  std::array<mmsghdr, kBatch> msgs;
  std::array<iovec, kBatch> iovs;
  std::array<sockaddr_storage, kBatch> names;
  alignas(cmsghdr) std::array<std::array<std::byte, kControlBytes>, kBatch> controls;
  std::size_t i = 0;
  while (i < transmits.size()) {
    std::size_t n = 0;
    while (n < kBatch && i + n < transmits.size()) {
      const Transmit& t = transmits[i + n];
      mmsghdr& m = msgs[n];
      std::memset(&m, 0, sizeof m);
      socklen_t nl = to_sockaddr(t.destination, v6_, names[n]);
      if (nl == 0) break;
      iovs[n].iov_base = const_cast<std::byte*>(t.contents.data());
      iovs[n].iov_len = t.contents.size();
      m.msg_hdr.msg_name = &names[n];
      m.msg_hdr.msg_namelen = nl;
      m.msg_hdr.msg_iov = &iovs[n];
      m.msg_hdr.msg_iovlen = 1;
      std::size_t cl = write_control(t, v6_, controls[n].data());
      if (cl > 0) {
        m.msg_hdr.msg_control = controls[n].data();
        m.msg_hdr.msg_controllen = cl;
      }
      ++n;
    }
    if (n == 0) {
      // An address this socket cannot express (IPv6 on an IPv4 socket): drop that one transmit.
      send_drops_.fetch_add(1, std::memory_order_relaxed);
      note(SocketError{SocketError::Kind::NoAddress, {}, "no address of this socket's family"});
      ++i;
      continue;
    }
    std::size_t done = 0;
    while (done < n) {
      int r = ::sendmmsg(fd_, msgs.data() + done, static_cast<unsigned>(n - done), MSG_DONTWAIT);
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EIO && transmits[i + done].segment_size) {
          // The device refused segmentation offload: send this transmit's datagrams one by one.
          const Transmit& t = transmits[i + done];
          std::size_t seg = *t.segment_size;
          std::vector<Transmit> singles;
          for (std::size_t off = 0; off < t.contents.size(); off += seg) {
            Transmit s = t;
            s.segment_size.reset();
            s.contents = t.contents.subspan(off, std::min(seg, t.contents.size() - off));
            singles.push_back(s);
          }
          gso_segments_.store(1, std::memory_order_relaxed);
          (void)send_noting(singles, failure);
        } else {
          send_drops_.fetch_add(1, std::memory_order_relaxed);
          if (errno == EAGAIN || errno == EWOULDBLOCK) {
            note(SocketError{SocketError::Kind::WouldBlock, std::error_code(errno, std::system_category()),
                             "sendmmsg: would block"});
          } else {
            note(io_error(errno, "sendmmsg"));
          }
        }
        ++done;  // the first message failed; skip it and go on with the rest
        continue;
      }
      done += static_cast<std::size_t>(r);
    }
    i += n;
  }
  return {};
}

// The reactor watches every socket it holds, so each datagram would also wake one of its threads, for nothing
// when a thread of ours receives: a socket read that way leaves it (for good; wakers no longer work).
void UdpSocket::leave_reactor() {
  if (released_.load(std::memory_order_acquire)) return;  // every empty receive of the thread asks
  std::lock_guard lock(wait_mutex_);
  if (released_ || read_wait_armed_ || closed_.load(std::memory_order_acquire)) return;
  boost::system::error_code ec;
  socket_.release(ec);
  if (!ec) released_.store(true, std::memory_order_release);
}

void UdpSocket::arm_read_wait(const Waker& waker) {
  std::lock_guard lock(wait_mutex_);
  read_waker_ = waker;
  if (read_wait_armed_ || released_ || closed_.load(std::memory_order_acquire)) return;
  read_wait_armed_ = true;
  // The wait may complete after the socket is gone (closing cancels it): hold the socket weakly.
  socket_.async_wait(asio::ip::udp::socket::wait_read, [weak = weak_from_this()](const boost::system::error_code&) {
    auto self = weak.lock();
    if (!self) return;
    Waker w;
    {
      std::lock_guard lock(self->wait_mutex_);
      self->read_wait_armed_ = false;
      w = std::move(self->read_waker_);
      self->read_waker_ = nullptr;
    }
    if (w) w();
  });
}

std::expected<std::size_t, SocketError> UdpSocket::try_recv(std::span<RecvBuffer> bufs, const Waker& waker) {
  if (closed_.load(std::memory_order_acquire)) {
    return std::unexpected(SocketError{SocketError::Kind::Closed, {}, "connection closed"});
  }
  std::size_t count = std::min(bufs.size(), kBatch);
  std::array<mmsghdr, kBatch> msgs;
  std::array<iovec, kBatch> iovs;
  std::array<sockaddr_storage, kBatch> names;
  alignas(cmsghdr) std::array<std::array<std::byte, kControlBytes>, kBatch> controls;
  // Two tries: a datagram that arrives between the first empty read and the arming of the wait would otherwise
  // not wake us (the reactor reports edges).
  for (int attempt = 0; attempt < 2; ++attempt) {
    for (std::size_t n = 0; n < count; ++n) {
      std::memset(&msgs[n], 0, sizeof msgs[n]);
      iovs[n].iov_base = bufs[n].data.data();
      iovs[n].iov_len = bufs[n].data.size();
      msgs[n].msg_hdr.msg_name = &names[n];
      msgs[n].msg_hdr.msg_namelen = sizeof names[n];
      msgs[n].msg_hdr.msg_iov = &iovs[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
      msgs[n].msg_hdr.msg_control = controls[n].data();
      msgs[n].msg_hdr.msg_controllen = kControlBytes;
    }
    int r;
    do {
      r = ::recvmmsg(fd_, msgs.data(), static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    } while (r < 0 && errno == EINTR);
    if (r > 0) {
      std::size_t filled = 0;
      for (int k = 0; k < r; ++k) {
        mmsghdr& m = msgs[k];
        if (m.msg_hdr.msg_flags & MSG_TRUNC) continue;  // did not fit: dropped, as UDP would
        RecvBuffer& out = bufs[filled];
        if (static_cast<std::size_t>(k) != filled) {
          std::memmove(out.data.data(), bufs[k].data.data(), m.msg_len);
        }
        out.meta = RecvMeta{};
        out.meta.source = from_sockaddr(names[k]);
        out.meta.len = m.msg_len;
        out.meta.stride = m.msg_len;
        read_control(m.msg_hdr, out.meta);
        if (out.meta.stride > out.meta.len) out.meta.stride = out.meta.len;
        ++filled;
      }
      if (filled > 0) return filled;
      continue;
    }
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed_.load(std::memory_order_acquire)) {
        return std::unexpected(SocketError{SocketError::Kind::Closed, {}, "connection closed"});
      }
      // ICMP errors surface here on some kernels; they are not fatal for a UDP socket.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      return std::unexpected(io_error(errno, "recvmmsg"));
    }
    // A caller without a waker polls the descriptor itself, which reports levels: one try is enough.
    if (!waker) {
      leave_reactor();
      return 0;
    }
    if (attempt == 0) arm_read_wait(waker);
  }
  return 0;
}

}  // namespace quorvel::quic
