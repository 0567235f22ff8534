// 1280-byte packets per second through the adapter session (write_packet,
// receive/wait) next to a bare TUN file read and written by one thread, in
// the same run and the same kernel path: ICMP echo requests from 10.x.0.9 to
// the link's own address, answered by the kernel back into the link.
//
// Needs root; runs in a network namespace of its own (unshare), which goes
// away with the process.
//
//   usage: quorvel_bench_tun [seconds per round, default 2] [rounds, default 3]
#include "src/tun/adapter.hpp"
#include "src/tun/tests/ip_packet.hpp"
#include "src/tun/tun.hpp"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;
using quorvel::test::Ipv4Bytes;

constexpr std::size_t packet_size = 1280;
// Requests in flight per batch: enough to keep the kernel busy, far below
// both the session's ring and the TUN queue (500 packets).
constexpr int batch = 64;

bool is_reply(const std::uint8_t* p, std::size_t n) { return n == packet_size && (p[0] >> 4) == 4 && p[9] == 1 && p[20] == 0; }

bool run(const std::string& line) {
    std::printf("+ %s\n", line.c_str());
    return std::system(line.c_str()) == 0;
}

std::vector<std::vector<std::uint8_t>> requests(Ipv4Bytes src, Ipv4Bytes dst) {
    std::vector<std::vector<std::uint8_t>> out;
    for (int i = 0; i < batch; ++i) out.push_back(test::echo_request(src, dst, 0x4242, static_cast<std::uint16_t>(i), packet_size));
    return out;
}

// Replies per second over `seconds`, with a bare TUN file and blocking I/O.
double bare_loop(int fd, double seconds) {
    const auto packets = requests({10, 78, 0, 9}, {10, 78, 0, 5});
    std::vector<std::uint8_t> buffer(65535);
    std::uint64_t replies = 0;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
        for (const auto& p : packets) {
            if (::write(fd, p.data(), p.size()) != static_cast<ssize_t>(p.size())) std::perror("write");
        }
        for (int got = 0; got < batch;) {
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, 1000) <= 0) {
                std::fprintf(stderr, "bare loop: reply missing\n");
                break;
            }
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n > 0 && is_reply(buffer.data(), static_cast<std::size_t>(n))) ++got, ++replies;
        }
    }
    return static_cast<double>(replies) / std::chrono::duration<double>(Clock::now() - start).count();
}

// Replies per second through the session, read the way the adapter reader
// reads: up to five receives, then a wait on the read-wait event.
double session_loop(tun::Tun& owner, double seconds) {
    const tun::Session& session = *owner.session();
    auto device = owner.make_device();
    const auto packets = requests({10, 77, 0, 9}, {10, 77, 0, 5});
    std::uint64_t replies = 0;
    std::atomic<bool> finished{false};
    // A lost reply would leave wait() waiting for ever; the quit event ends it.
    std::thread watchdog([&] {
        const auto limit = Clock::now() + std::chrono::duration<double>(seconds + 2);
        while (!finished && Clock::now() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!finished) session.signal_quit();
    });
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    bool stop = false;
    while (!stop && Clock::now() < end) {
        for (const auto& p : packets) device->write_packet(p);
        for (int got = 0, empty = 0; got < batch;) {
            auto packet = session.receive();
            if (packet) {
                empty = 0;
                auto bytes = packet->bytes();
                if (is_reply(bytes.data(), bytes.size())) ++got, ++replies;
                continue;
            }
            if (packet.error() == tun::ReceiveFailure::Failed) {
                stop = true;
                break;
            }
            if (++empty < 5) continue;
            empty = 0;
            if (session.wait() != tun::WaitResult::Readable) {
                std::fprintf(stderr, "session loop: reply missing\n");
                stop = true;
                break;
            }
        }
    }
    const double rate = static_cast<double>(replies) / std::chrono::duration<double>(Clock::now() - start).count();
    finished = true;
    watchdog.join();
    return rate;
}

int open_bare_tun(const char* name) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "needs root and network namespaces\n");
        return 2;
    }
    std::printf("unshare(CLONE_NEWNET)\n");
    // Only IPv4 on the links, so nothing but the replies comes back.
    std::ofstream("/proc/sys/net/ipv6/conf/all/disable_ipv6") << "1";
    std::ofstream("/proc/sys/net/ipv6/conf/default/disable_ipv6") << "1";

    const auto dir = std::filesystem::temp_directory_path() / ("quorvel-bench-tun-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto pair = tun::create_adapter_task(dir);
    if (!pair) {
        std::fprintf(stderr, "%s\n", pair.error().text().c_str());
        return 1;
    }
    tun::Tun owner(std::move(*pair));
    if (auto set = owner.make_device()->set_ip(boost::asio::ip::make_address_v4("10.77.0.5")); !set) {
        std::fprintf(stderr, "%s\n", set.error().text().c_str());
        return 1;
    }

    const int bare = open_bare_tun("qvbare");
    if (bare < 0 || !run("/usr/sbin/ip link set dev qvbare up mtu 1280") ||
        !run("/usr/sbin/ip address add 10.78.0.5/24 dev qvbare")) {
        std::fprintf(stderr, "bare TUN link failed\n");
        return 1;
    }

    std::vector<double> bare_rates, session_rates;
    for (int r = 0; r < rounds; ++r) {
        bare_rates.push_back(bare_loop(bare, seconds));
        session_rates.push_back(session_loop(owner, seconds));
        std::printf("round %d: bare %.0f packets/s, session %.0f packets/s\n", r + 1, bare_rates.back(),
                    session_rates.back());
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    const double b = median(bare_rates), s = median(session_rates);
    std::printf("1280-byte echo round trips, %d in flight, median of %d rounds of %.1f s:\n", batch, rounds, seconds);
    std::printf("  bare TUN read/write loop: %10.0f packets/s (%.1f MB/s each way)\n", b, b * packet_size / 1e6);
    std::printf("  adapter session:          %10.0f packets/s (%.1f MB/s each way)\n", s, s * packet_size / 1e6);
    std::printf("  session / bare:           %10.1f %%  (target >= 80 %%)\n", 100.0 * s / b);
    ::close(bare);
    std::filesystem::remove_all(dir);
    return 0;
}
