// The adapter against the real kernel, as root, inside a network namespace of
// this test process's own (unshare), which the kernel removes with the
// process however it ends.
//
//   this process (own netns)
//     lo
//     Quorvel (TUN) 10.77.0.5/24, mtu 1280, nft table inet quorvel
//       the test writes packets from 10.77.0.9 into it and reads the kernel's
//       answers back from the session
#include "src/lang/lang.hpp"
#include "src/tun/adapter.hpp"
#include "src/tun/host_config.hpp"
#include "src/tun/purge.hpp"
#include "src/tun/tests/ip_packet.hpp"
#include "rt/tests/temp_dir.hpp"
#include "src/tun/tun.hpp"

#include <gtest/gtest.h>

#include <ifaddrs.h>
#include <linux/capability.h>
#include <linux/if_link.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <net/if.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

namespace quorvel::tun {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Ipv4Bytes;

constexpr Ipv4Bytes own{10, 77, 0, 5};
// No host has this address. It appears as the sender in the test packets, and as it lies in the
// adapter's /24, the kernel sends its answers back into the adapter.
constexpr Ipv4Bytes peer{10, 77, 0, 9};
const auto own_address = boost::asio::ip::make_address_v4("10.77.0.5");

// Becomes true once the process is root, has its own network namespace and has brought up its
// loopback link. The adapter tests skip themselves otherwise, so they never touch the machine's
// real network.
bool in_own_namespace = false;

// Runs once before the first test. unshare moves the calling thread; threads and child processes
// started later inherit the new namespace, which is why it has to come before all of them.
class NamespaceEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (::geteuid() != 0) return;
        std::printf("unshare(CLONE_NEWNET); ip link set lo up\n");
        if (::unshare(CLONE_NEWNET) != 0) return;
        in_own_namespace = run_command("/usr/sbin/ip", {"link", "set", "lo", "up"}).has_value();
    }
};
// Registered during static initialisation, before the tests are run. The test framework takes
// ownership of the object.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new NamespaceEnvironment);

// Runs a command of the test's own, printing it first.
bool sh(const std::string& program, const std::vector<std::string>& args) {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    std::printf("+ %s\n", line.c_str());
    // A failure is printed and returned but not asserted, because some tests expect a command to
    // fail.
    auto r = run_command(program, args);
    if (!r) std::printf("  -> %s\n", r.error().text().c_str());
    return r.has_value();
}

// /sys shows the namespace it was mounted in, so the link is read through
// sockets of this one.
struct LinkState {
    // The defaults stand for a link that isn't there: no MTU, down and no packets.
    unsigned mtu = 0;
    bool up = false;
    std::uint64_t received = 0;  // packets the kernel took from the adapter, dropped ones included
};
LinkState link_state() {
    LinkState state;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return state;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // The link's own entry is the one with statistics (a TUN link has no hardware address).
        if (std::string_view(a->ifa_name) != "Quorvel" || !a->ifa_data) continue;
        state.up = a->ifa_flags & IFF_UP;
        const auto* stats = static_cast<const rtnl_link_stats*>(a->ifa_data);
        // The names are from the kernel's side: a packet the test writes into the adapter is one
        // the link receives. Adding the dropped ones counts what reached the kernel even if it was
        // thrown away there.
        state.received = stats->rx_packets + stats->rx_dropped;
    }
    ::freeifaddrs(list);
    const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    // Copying at most IFNAMSIZ - 1 characters into the zeroed structure keeps the name terminated.
    std::strncpy(ifr.ifr_name, "Quorvel", IFNAMSIZ - 1);
    if (::ioctl(sock, SIOCGIFMTU, &ifr) == 0) state.mtu = static_cast<unsigned>(ifr.ifr_mtu);
    ::close(sock);
    return state;
}

// An index of 0 means that there is no such interface.
bool link_exists() { return ::if_nametoindex("Quorvel") != 0; }
// nft exits with an error when it is asked to list a table that doesn't exist.
bool table_exists() { return run_command("/usr/sbin/nft", {"list", "table", "inet", "quorvel"}).has_value(); }

// Polls the session until `accept` takes a packet or the deadline passes.
bool receive_until(const Session& session, const std::function<bool(std::span<const std::uint8_t>)>& accept,
                   std::chrono::milliseconds limit = 3000ms) {
    // Packets that `accept` turns down are used up, so a caller can't look for them again later.
    // `accept` may also gather state over several packets and return true when it has seen enough.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto packet = session.receive();
        if (!packet) {
            // Failed ends the search at once; any other failure is taken as an empty queue and
            // tried again after a millisecond.
            if (packet.error() == ReceiveFailure::Failed) return false;
            std::this_thread::sleep_for(1ms);
            continue;
        }
        if (accept(packet->bytes())) return true;
    }
    return false;
}

bool is_echo_reply(std::span<const std::uint8_t> p, std::uint16_t id, std::uint16_t seq) {
    // The order of the conditions matters: the size is checked before the ICMP bytes are read.
    // Type 0 is an echo reply, with the id 4 bytes and the sequence number 6 bytes into the ICMP
    // header. Later fragments carry no ICMP header, so the offset has to be 0.
    auto h = test::parse_ipv4(p);
    return h && h->protocol == 1 && h->src == own && h->dst == peer && h->fragment_offset == 0 &&
           p.size() >= h->header_length + 8 && p[h->header_length] == 0 &&
           test::get16(&p[h->header_length + 4]) == id && test::get16(&p[h->header_length + 6]) == seq;
}

// Each test gets its own driver folder, while the adapter name and the firewall table are shared
// by all tests in the namespace. A test therefore has to let go of its adapter before it ends.
class AdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!in_own_namespace) GTEST_SKIP() << "needs root and network namespaces";
    }
    void TearDown() override {
        // TearDown also runs after a skip, so it needs its own check to keep nft away from the
        // real network.
        if (!in_own_namespace) return;
        // Clears a table that a failed test left behind. The result is ignored because the table
        // is often gone already.
        sh("/usr/sbin/nft", {"delete", "table", "inet", "quorvel"});
    }

    std::unique_ptr<Tun> start() {
        auto pair = create_adapter_task(dir_);
        EXPECT_TRUE(pair) << (pair ? "" : pair.error().text());
        // Returns null after recording the failure; the callers stop at their own ASSERT.
        if (!pair) return nullptr;
        return std::make_unique<Tun>(std::move(*pair));
    }

    quorvel::testing::TempDir folder_;
    const fs::path dir_ = folder_.path();
};

TEST_F(AdapterTest, SetIpConfiguresTheLinkAndReleaseRemovesEverything) {
    auto tun = start();
    ASSERT_TRUE(tun);
    auto device = tun->make_device();
    ASSERT_TRUE(device->set_ip(own_address));

    EXPECT_TRUE(link_exists());
    // The index the adapter reports must be the one the kernel knows the link by.
    EXPECT_EQ(tun->adapter()->index(), ::if_nametoindex("Quorvel"));
    EXPECT_EQ(link_state().mtu, 1280u);
    EXPECT_TRUE(link_state().up);
    // run_command uses no shell, so a check with a pipe starts one itself. The exit status of grep
    // -q, the last command in the pipe, is the result.
    EXPECT_TRUE(sh("/bin/sh", {"-c", "/usr/sbin/ip -o -4 address show dev Quorvel | grep -q ' 10.77.0.5/24 '"}));
    EXPECT_TRUE(table_exists()) << "the rule is there when set_ip returns";
    EXPECT_TRUE(sh("/bin/sh", {"-c", "/usr/sbin/nft list table inet quorvel | grep -q 'iifname \"Quorvel\" ip saddr 10.77.0.0/24 accept'"}));
    // An unbound socket's limited broadcast leaves through the adapter.
    EXPECT_TRUE(sh("/bin/sh", {"-c", "/usr/sbin/ip -4 route get 255.255.255.255 | grep -q 'dev Quorvel'"}));

    // A new address replaces the old one; the rule stays single.
    ASSERT_TRUE(device->set_ip(boost::asio::ip::make_address_v4("10.77.0.7")));
    EXPECT_TRUE(sh("/bin/sh", {"-c", "test \"$(/usr/sbin/ip -o -4 address show dev Quorvel | wc -l)\" = 1 && "
                                     "/usr/sbin/ip -o -4 address show dev Quorvel | grep -q ' 10.77.0.7/24 '"}));
    // Counts the lines with a source address. Setting the address a second time must replace the
    // rule and not add another.
    EXPECT_TRUE(sh("/bin/sh", {"-c", "test \"$(/usr/sbin/nft list table inet quorvel | grep -c saddr)\" = 1"}));

    // The node's device still holds the session: the link stays until it goes too.
    tun.reset();
    EXPECT_FALSE(table_exists());
    EXPECT_TRUE(link_exists());
    device.reset();
    EXPECT_FALSE(link_exists());
    // The broadcast route went away together with its link, so grep finds nothing and the command
    // is expected to fail.
    EXPECT_FALSE(sh("/bin/sh", {"-c", "/usr/sbin/ip -4 route get 255.255.255.255 | grep -q 'dev Quorvel'"}));
}

TEST_F(AdapterTest, EchoRequestIsAnsweredThroughTheSession) {
    auto tun = start();
    ASSERT_TRUE(tun);
    auto device = tun->make_device();
    ASSERT_TRUE(device->set_ip(own_address));
    const Session& session = *tun->session();

    // Looks like a packet arriving from the peer. The kernel's own network stack answers it, and
    // the route to the peer leads back into the session.
    device->write_packet(test::echo_request(peer, own, 0x5151, 1, 100));
    std::vector<std::uint8_t> reply;
    ASSERT_TRUE(receive_until(session, [&](auto p) {
        if (!is_echo_reply(p, 0x5151, 1)) return false;
        // Copied, because the bytes belong to a packet object that receive_until gives up after
        // this call.
        reply.assign(p.begin(), p.end());
        return true;
    }));
    ASSERT_EQ(reply.size(), 100u);
    const auto request = test::echo_request(peer, own, 0x5151, 1, 100);
    // Skips the 20-byte IP header and the 8-byte ICMP header, where addresses, type and checksums
    // differ between request and reply.
    EXPECT_TRUE(std::equal(reply.begin() + 28, reply.end(), request.begin() + 28)) << "payload echoed";

    // Once a receive has found the queue empty, a new packet wakes the waiter.
    while (session.receive()) {
    }
    // The delay gives the main thread time to be inside wait() before the packet is written.
    std::thread writer([&] {
        std::this_thread::sleep_for(50ms);
        device->write_packet(test::echo_request(peer, own, 0x5151, 2, 100));
    });
    std::promise<void> woke;
    // If the wake-up never comes, the quit event ends the wait after 5 seconds. The test then
    // fails on the result instead of hanging.
    std::thread watchdog([&, done = woke.get_future()] {
        if (done.wait_for(5s) == std::future_status::timeout) session.signal_quit();
    });
    EXPECT_EQ(session.wait(), WaitResult::Readable);
    woke.set_value();
    writer.join();
    watchdog.join();
    EXPECT_TRUE(receive_until(session, [](auto p) { return is_echo_reply(p, 0x5151, 2); }));

    // The quit event is seen by the next wait, after whatever else is queued.
    session.signal_quit();
    WaitResult r;
    // wait() keeps reporting Readable while packets are queued, so the queue is emptied between
    // the calls until the quit event shows.
    while ((r = session.wait()) == WaitResult::Readable) {
        while (session.receive()) {
        }
    }
    EXPECT_EQ(r, WaitResult::Quit);
}

// A writer that reads the answer itself holds the reader: the answer does not end the reader's wait, and what is
// still queued when the hold ends does.
TEST_F(AdapterTest, AHeldReaderWakesOnlyWhenReleasedWithAPacketQueued) {
    auto tun = start();
    ASSERT_TRUE(tun);
    auto device = tun->make_device();
    ASSERT_TRUE(device->set_ip(own_address));
    const Session& session = *tun->session();
    // Empties the queue first, so that the packets written below decide whether the reader wakes.
    while (session.receive()) {
    }

    session.hold_reader();
    // The future lets the test look at the reader's state with a time limit, which joining the
    // thread would not.
    std::promise<WaitResult> waited;
    auto result = waited.get_future();
    std::thread reader([&] { waited.set_value(session.wait()); });
    device->write_packet(test::echo_request(peer, own, 0x5252, 1, 100));
    // The answer arrives within this time, so a timeout shows that the hold keeps the reader
    // asleep and not that there was nothing to read.
    EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout) << "woken while held";
    // The writer takes the answer itself; released with nothing queued, the reader sleeps on.
    EXPECT_TRUE(receive_until(session, [](auto p) { return is_echo_reply(p, 0x5252, 1); }));
    session.release_reader();
    EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout) << "woken with nothing queued";

    // Released with an answer still queued, the reader wakes at once.
    session.hold_reader();
    device->write_packet(test::echo_request(peer, own, 0x5252, 2, 100));
    // Time for the kernel's answer to be queued while the hold is still on.
    std::this_thread::sleep_for(100ms);
    // A wait of 0 ms just asks whether the reader has returned yet.
    EXPECT_EQ(result.wait_for(0ms), std::future_status::timeout);
    session.release_reader();
    // Frees the reader if the release didn't wake it, so that the join below can't block for good.
    // The result is then no longer Readable and the test fails.
    if (result.wait_for(5s) == std::future_status::timeout) session.signal_quit();
    reader.join();
    EXPECT_EQ(result.get(), WaitResult::Readable);
    EXPECT_TRUE(receive_until(session, [](auto p) { return is_echo_reply(p, 0x5252, 2); }));
}

TEST_F(AdapterTest, ConcurrentWritersAllGetThrough) {
    auto tun = start();
    ASSERT_TRUE(tun);
    auto device = tun->make_device();
    ASSERT_TRUE(device->set_ip(own_address));
    const Session& session = *tun->session();

    // Well under the kernel's 500-packet adapter queue, so none is lost waiting for us even when
    // the machine is busy and the reader falls behind.
    constexpr int writers = 4, each = 50;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < each; ++i) {
                // The id names the writer (0x1000 to 0x1003) and the sequence number its packet (0
                // to 49), so all 200 replies can be told apart.
                device->write_packet(test::echo_request(peer, own, static_cast<std::uint16_t>(0x1000 + w),
                                                        static_cast<std::uint16_t>(i), 1280));
            }
        });
    }
    // One flag per expected reply, so a duplicate can't stand in for a lost one: the count reaches
    // 200 only when all of them have come.
    std::vector<std::vector<bool>> seen(writers, std::vector<bool>(each, false));
    int count = 0;
    // The return value isn't used; the count checked at the end shows how many replies arrived if
    // the time runs out.
    receive_until(session, [&](auto p) {
        for (int w = 0; w < writers; ++w) {
            for (int i = 0; i < each; ++i) {
                if (!seen[w][i] && is_echo_reply(p, static_cast<std::uint16_t>(0x1000 + w), static_cast<std::uint16_t>(i))) {
                    seen[w][i] = true;
                    ++count;
                }
            }
        }
        return count == writers * each;
    }, 10000ms);
    // The writers use `device` and must be done before it goes. They are joined before the check,
    // and a thread that was never joined would end the process when destroyed.
    for (auto& t : threads) t.join();
    EXPECT_EQ(count, writers * each);
}

TEST_F(AdapterTest, ReleaseEndsTheReaderAfterItDrainsTheQueue) {
    auto tun = start();
    ASSERT_TRUE(tun);
    auto device = tun->make_device();
    ASSERT_TRUE(device->set_ip(own_address));
    // The reader gets its own copy of this pointer, so the session outlives both the Tun and this
    // variable until the reader's function is released.
    std::shared_ptr<Session> session = tun->session();

    std::atomic<int> replies{0};
    std::atomic<bool> ended{false};
    std::string thread_name;
    tun->start_reader([&, session] {
        // 16 bytes is the Linux limit for a thread name, with its terminator; "quorvel-tun" takes
        // 12.
        char name[16] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        thread_name = name;
        for (;;) {
            int empty = 0;
            // Goes to sleep after five empty receives in a row. A packet in between starts the
            // count again, so a busy queue is read without waiting.
            while (empty < 5) {
                auto packet = session->receive();
                if (!packet) {
                    ++empty;
                    continue;
                }
                empty = 0;
                if (is_echo_reply(packet->bytes(), 0x6060, 1)) ++replies;
            }
            // Quit, like any result other than Readable, ends the loop.
            if (session->wait() != WaitResult::Readable) break;
        }
        ended = true;
    });
    device->write_packet(test::echo_request(peer, own, 0x6060, 1, 200));
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (replies == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // One request gives one reply; a higher count would mean that a packet was delivered twice.
    EXPECT_EQ(replies, 1);

    // The test lets go of its own holders first, so that the reader's copy is the last one when
    // the Tun goes.
    session.reset();
    device.reset();
    tun.reset();  // quit event, join
    EXPECT_TRUE(ended);
    // Read after the join; until then the reader thread could still be writing the string.
    EXPECT_EQ(thread_name, "quorvel-tun");
    EXPECT_FALSE(link_exists()) << "the reader's session was the last holder";
    EXPECT_FALSE(table_exists());
}

TEST_F(AdapterTest, LargestPacketIsWrittenAndALargerOneDropped) {
    auto tun = start();
    ASSERT_TRUE(tun);
    auto device = tun->make_device();
    ASSERT_TRUE(device->set_ip(own_address));
    const Session& session = *tun->session();

    // Later checks compare with this number, as the link may already have taken other packets.
    const std::uint64_t before = link_state().received;
    device->write_packet(test::echo_request(peer, own, 0x7070, 3, 65535));
    // The reply comes back in fragments of at most 1280 bytes.
    std::size_t payload = 0;
    std::uint16_t reply_id = 0;
    bool first_seen = false;
    ASSERT_TRUE(receive_until(session, [&](auto p) {
        auto h = test::parse_ipv4(p);
        if (!h || h->protocol != 1 || h->src != own) return false;
        EXPECT_LE(p.size(), 1280u);
        // The first fragment is known by its echo header. The others have none and are matched by
        // the IP id that all fragments of a packet share.
        if (is_echo_reply(p, 0x7070, 3)) first_seen = true, reply_id = h->id;
        if (!first_seen || h->id != reply_id) return false;
        payload += h->total_length - h->header_length;
        // The fragments' payloads add up to the ICMP part of the reply: 65535 - 20 = 65515 bytes.
        // With an MTU of 1280 a fragment carries at most 1256 of them, since 1260 is rounded down
        // to a multiple of 8, so a single packet can't finish the count.
        return payload >= 65535 - 20;
    }));
    EXPECT_EQ(payload, 65535u - 20);
    // The request went in whole, so it counts as one packet however many fragments come back.
    EXPECT_EQ(link_state().received, before + 1);

    // One byte more than the 16-bit length field of IPv4 can express.
    device->write_packet(test::echo_request(peer, own, 0x7070, 4, 65536));
    // Gives a wrongly written packet time to show up in the counter.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(link_state().received, before + 1) << "never reached the kernel";
}

TEST_F(AdapterTest, PurgeOnACleanSystemSucceedsTwice) {
    // The first round must leave nothing that hinders the second. In both rounds the purge writes
    // the driver file itself in order to load it, so its deletion is tested twice.
    for (int round = 0; round < 2; ++round) {
        auto r = purge_host_traces(dir_);
        EXPECT_TRUE(r) << r.error().text();
        EXPECT_FALSE(fs::exists(dir_ / "quorvel-tun.so"));
    }
}

TEST_F(AdapterTest, PurgeRemovesLeftovers) {
    // What a crashed run of another build could leave: a kept link, the table, the file.
    ASSERT_TRUE(sh("/usr/sbin/ip", {"tuntap", "add", "dev", "Quorvel", "mode", "tun"}));
    ASSERT_TRUE(sh("/usr/sbin/ip", {"link", "set", "Quorvel", "up"}));
    // The route that the purge has to take away, set by hand as a finished set_ip would leave it.
    ASSERT_TRUE(sh("/usr/sbin/ip", {"route", "replace", "255.255.255.255/32", "dev", "Quorvel"}));
    add_firewall_rule();
    ASSERT_TRUE(table_exists());
    { std::ofstream(dir_ / "quorvel-tun.so") << "old"; }

    // The old file isn't a loadable library, so the purge succeeds only if load_driver replaces it
    // with the embedded driver first.
    auto r = purge_host_traces(dir_);
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_FALSE(link_exists());
    EXPECT_FALSE(table_exists());
    EXPECT_FALSE(sh("/bin/sh", {"-c", "/usr/sbin/ip -4 route get 255.255.255.255 | grep -q 'dev Quorvel'"}));
    EXPECT_FALSE(fs::exists(dir_ / "quorvel-tun.so"));
}

TEST_F(AdapterTest, PurgeReportsAnAdapterItCannotRemove) {
    auto tun = start();  // holds the adapter, as a running copy of the program would
    ASSERT_TRUE(tun);
    // The error text is built inside the purge, so the language has to be set before the call. It
    // goes back to German for the tests that follow.
    set_english(true);
    auto r = purge_host_traces(dir_);
    set_english(false);
    ASSERT_FALSE(r);
    // The open fails with EBUSY because `tun` still holds the adapter. It is the single cause in
    // the text, so the other steps went through although this one failed.
    EXPECT_EQ(r.error().text(), "Not everything could be removed: Quorvel: " + system_error(EBUSY).message);
    EXPECT_TRUE(link_exists());
}

TEST_F(AdapterTest, AdministratorTextWithoutNetAdmin) {
    for (bool english : {false, true}) {
        SCOPED_TRACE(english ? "en" : "de");
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // A forked child gives up the capability, so the test process keeps it for the other
        // tests. The child sends its error text back through the pipe.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            // Version 3 of the capability interface uses two blocks of 32 bits each; CAP_NET_ADMIN
            // lies in the first, hence data[0].
            __user_cap_data_struct data[2]{};
            // Different exit codes tell the two capability calls apart. _exit leaves without
            // running the exit handlers and without flushing the output buffers copied from the
            // parent.
            if (::syscall(SYS_capget, &header, data) != 0) ::_exit(2);
            data[0].effective &= ~(1u << CAP_NET_ADMIN);
            // Taken from the permitted set too, so the child can't switch it back on. Its user id
            // remains root, which shows that the text depends on the missing capability and not on
            // the user id.
            data[0].permitted &= ~(1u << CAP_NET_ADMIN);
            data[0].inheritable &= ~(1u << CAP_NET_ADMIN);
            if (::syscall(SYS_capset, &header, data) != 0) ::_exit(3);
            set_english(english);
            auto r = create_adapter_task(dir_);
            const std::string text = r ? "created" : r.error().text();
            [[maybe_unused]] auto n = ::write(fds[1], text.data(), text.size());
            ::_exit(0);
        }
        ::close(fds[1]);
        std::string text;
        char buffer[512];
        // Reads until end of file, which comes when the child exits because the parent has closed
        // its own write end. Reading before the wait lets a child with a long text finish.
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
        ::close(fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        // Separates a child that failed to drop the capability from one that showed the wrong
        // text.
        ASSERT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(text, english ? "Quorvel needs administrator rights. Please start Quorvel as root, for example with “sudo”."
                                : "Quorvel braucht Administratorrechte. Bitte Quorvel als root starten, etwa mit „sudo“.");
    }
    EXPECT_FALSE(link_exists());
}

}  // namespace
}  // namespace quorvel::tun
