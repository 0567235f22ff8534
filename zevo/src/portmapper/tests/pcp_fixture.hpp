// A PCP server on loopback whose answers the test scripts: grant, refuse with a result code, or stay silent.
// It records every request it got.
#pragma once

#include "zevo/src/portmapper/pcp_codec.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zevo::portmapper::testing {

// The fields of one MAP request that tests look at, already converted to host byte order.
struct SeenRequest {
  std::uint32_t lifetime = 0;
  std::uint16_t internal_port = 0;
  std::uint16_t suggested_external_port = 0;
  pcp::Nonce nonce{};
};

// A background thread answers requests while the test thread changes the script through atomics
// and reads the record under the mutex, so the script can be changed while a client is running.
class PcpFixture {
 public:
  // Silent still records the request; it only withholds the answer.
  enum class Mode { Grant, Refuse, Silent };

  PcpFixture() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind");
    // The bind left the port at 0, so the kernel chose a free one; getsockname reads it back for
    // port().
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~PcpFixture() {
    // The order matters: the thread polls fd_ until it sees stop_, so the descriptor may be closed
    // only after the join.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::uint16_t port() const { return port_; }
  void set_mode(Mode m, std::uint8_t result = 0) {
    mode_ = m;
    result_ = result;
  }
  void set_lifetime(std::uint32_t seconds) { lifetime_ = seconds; }
  // The external port granted is the internal one plus this.
  static constexpr std::uint16_t port_offset = 10000;
  // Only ever written into answers; nothing is sent there.
  static constexpr const char* external_ip = "192.0.2.99";

  // Returns a copy, so the caller can walk it while the thread keeps appending.
  std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    std::vector<std::byte> buf(2048);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout is what lets the loop notice stop_ when no datagram arrives.
      if (::poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // Also catches a failed recvfrom: the signed cast keeps -1 below the size.
      if (n < static_cast<ssize_t>(pcp::map_message_size)) continue;
      SeenRequest r;
      auto u8 = [&](std::size_t i) { return std::to_integer<std::uint8_t>(buf[i]); };
      r.lifetime = std::uint32_t(u8(4)) << 24 | std::uint32_t(u8(5)) << 16 | std::uint32_t(u8(6)) << 8 | u8(7);
      for (std::size_t i = 0; i < 12; ++i) r.nonce[i] = u8(24 + i);
      r.internal_port = static_cast<std::uint16_t>(u8(40) << 8 | u8(41));
      r.suggested_external_port = static_cast<std::uint16_t>(u8(42) << 8 | u8(43));
      {
        // Recorded before the answer is sent, so a client that has its answer can count on its
        // request being listed.
        std::lock_guard lock(mutex_);
        requests_.push_back(r);
      }
      if (mode_ == Mode::Silent) continue;
      // Starting from the request echoes the nonce, protocol and internal port unchanged.
      std::vector<std::byte> out(buf.begin(), buf.begin() + pcp::map_message_size);
      out[1] = std::byte(0x81);
      out[3] = std::byte(mode_ == Mode::Refuse ? result_.load() : 0);
      // A lifetime of 0 is a deletion and is answered with 0, whatever lifetime is scripted.
      const std::uint32_t life = r.lifetime == 0 ? 0 : lifetime_.load();
      for (int i = 0; i < 4; ++i) out[4 + i] = std::byte((life >> (24 - 8 * i)) & 0xff);
      // A request has the client address here, a response the epoch and reserved bytes, so the
      // epoch sent is 0.
      for (int i = 8; i < 24; ++i) out[i] = std::byte{0};
      // Internal port 40001 is granted 50001. The sum wraps at 16 bits, so 60000 would give 4464.
      const std::uint16_t ext = r.lifetime == 0 ? 0 : static_cast<std::uint16_t>(r.internal_port + port_offset);
      out[42] = std::byte(ext >> 8);
      out[43] = std::byte(ext & 0xff);
      in_addr ip{};
      ::inet_pton(AF_INET, external_ip, &ip);
      // Fills only the last four bytes of the address at offset 44; the prefix before them remains
      // the one the request sent.
      std::memcpy(out.data() + 56, &ip, 4);
      ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<Mode> mode_{Mode::Grant};
  std::atomic<std::uint8_t> result_{0};
  std::atomic<std::uint32_t> lifetime_{3600};
  mutable std::mutex mutex_;  // guards requests_
  std::vector<SeenRequest> requests_;
  std::thread thread_;
};

}  // namespace zevo::portmapper::testing
