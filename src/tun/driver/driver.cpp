// The adapter driver library: a layer-3 adapter over the kernel's TUN device
// with a packet session whose receive and send queues are byte rings of the
// session's capacity.
//
// Receiving reads the TUN file on the caller's thread into the receive ring,
// where a packet stays until it is released; sending writes straight to the
// TUN file. The read-wait event is an epoll descriptor over the TUN file, so a
// waiting reader wakes straight from the kernel: a thread of ours in between
// cost a second wake-up per packet, which is most of what a ping meets.

#include "src/tun/driver/packet_ring.hpp"
#include "src/tun/driver/quorvel_tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#define QUORVEL_TUN_EXPORT extern "C" __attribute__((visibility("default")))

using quorvel::tun_driver::PacketRing;

namespace {

constexpr std::uint32_t driver_version = 0x00010000;

std::atomic<QuorvelTunLoggerFn> logger{nullptr};

__attribute__((format(printf, 2, 3))) void log(int level, const char* format, ...) {
    QuorvelTunLoggerFn fn = logger.load(std::memory_order_acquire);
    if (!fn) return;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    fn(level, line);
}

void signal_event(int fd) {
    const std::uint64_t one = 1;
    // A full counter still leaves the eventfd readable, so a failed write loses nothing.
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// Sets IFF_UP on the link `name`.
int set_link_up(const char* name) {
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return -1;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    int rc = ::ioctl(sock, SIOCGIFFLAGS, &ifr);
    if (rc == 0) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
        rc = ::ioctl(sock, SIOCSIFFLAGS, &ifr);
    }
    int saved = errno;
    ::close(sock);
    errno = saved;
    return rc;
}

std::uint32_t link_index(const char* name) {
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return 0;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    int rc = ::ioctl(sock, SIOCGIFINDEX, &ifr);
    int saved = errno;
    ::close(sock);
    errno = saved;
    return rc == 0 ? static_cast<std::uint32_t>(ifr.ifr_ifindex) : 0;
}

bool valid_name(const char* name) {
    return name && name[0] != '\0' && std::strlen(name) < IFNAMSIZ && !std::strchr(name, '/');
}

}  // namespace

struct QuorvelTunAdapter {
    int fd = -1;
    std::string name;
    std::uint32_t index = 0;
    std::atomic<bool> in_session{false};
};

struct QuorvelTunSession {
    QuorvelTunAdapter* adapter;
    int read_wait = -1;  // epoll descriptor over the TUN file and `failure`, handed to the program's reader
    int failure = -1;    // eventfd set once the TUN file has failed, so the waiter wakes for good

    std::mutex receive_lock;  // guards receive_ring, scratch, failed
    PacketRing receive_ring;
    std::unique_ptr<std::uint8_t[]> scratch;  // one packet read from the TUN file
    bool failed = false;                      // the TUN file gave an error; nothing more arrives

    std::mutex send_lock;  // guards send_ring
    PacketRing send_ring;

    QuorvelTunSession(QuorvelTunAdapter* a, std::uint32_t capacity)
        : adapter(a),
          receive_ring(capacity),
          scratch(std::make_unique<std::uint8_t[]>(QUORVEL_TUN_MAX_PACKET_SIZE)),
          send_ring(capacity) {}
    ~QuorvelTunSession() {
        if (read_wait >= 0) ::close(read_wait);
        if (failure >= 0) ::close(failure);
    }

    // Level-triggered: readable while a packet waits in the TUN file or once
    // the session has failed.
    bool open_read_wait() {
        failure = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        read_wait = ::epoll_create1(EPOLL_CLOEXEC);
        if (failure < 0 || read_wait < 0) return false;
        epoll_event tun{};
        tun.events = EPOLLIN;
        tun.data.fd = adapter->fd;
        epoll_event failed_event{};
        failed_event.events = EPOLLIN;
        failed_event.data.fd = failure;
        return ::epoll_ctl(read_wait, EPOLL_CTL_ADD, adapter->fd, &tun) == 0 &&
               ::epoll_ctl(read_wait, EPOLL_CTL_ADD, failure, &failed_event) == 0;
    }
};

QUORVEL_TUN_EXPORT void quorvel_tun_set_logger(QuorvelTunLoggerFn fn) {
    logger.store(fn, std::memory_order_release);
}

QUORVEL_TUN_EXPORT std::uint32_t quorvel_tun_get_driver_version(void) { return driver_version; }

// Attaches to the TUN link `name`, creating it when absent.
static QuorvelTunAdapter* attach(const char* name, const char* action) {
    if (!valid_name(name)) {
        errno = EINVAL;
        return nullptr;
    }
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        int saved = errno;
        log(QUORVEL_TUN_LOG_ERR, "Failed to %s adapter %s: /dev/net/tun: %s", action, name, std::strerror(saved));
        errno = saved;
        return nullptr;
    }
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
        int saved = errno;
        log(QUORVEL_TUN_LOG_ERR, "Failed to %s adapter %s: %s", action, name, std::strerror(saved));
        ::close(fd);
        errno = saved;
        return nullptr;
    }
    auto* adapter = new (std::nothrow) QuorvelTunAdapter;
    if (!adapter) {
        ::close(fd);
        errno = ENOMEM;
        return nullptr;
    }
    adapter->fd = fd;
    adapter->name = ifr.ifr_name;
    adapter->index = link_index(ifr.ifr_name);
    return adapter;
}

QUORVEL_TUN_EXPORT QuorvelTunAdapter* quorvel_tun_create_adapter(const char* name) {
    QuorvelTunAdapter* adapter = attach(name, "create");
    if (!adapter) return nullptr;
    if (set_link_up(adapter->name.c_str()) < 0) {
        int saved = errno;
        log(QUORVEL_TUN_LOG_ERR, "Failed to set adapter %s up: %s", adapter->name.c_str(), std::strerror(saved));
        ::close(adapter->fd);
        delete adapter;
        errno = saved;
        return nullptr;
    }
    log(QUORVEL_TUN_LOG_INFO, "Created adapter %s (index %u)", adapter->name.c_str(), adapter->index);
    return adapter;
}

QUORVEL_TUN_EXPORT QuorvelTunAdapter* quorvel_tun_open_adapter(const char* name) {
    if (valid_name(name) && link_index(name) == 0) {
        errno = ENODEV;
        return nullptr;
    }
    QuorvelTunAdapter* adapter = attach(name, "open");
    if (adapter) log(QUORVEL_TUN_LOG_INFO, "Opened adapter %s (index %u)", adapter->name.c_str(), adapter->index);
    return adapter;
}

QUORVEL_TUN_EXPORT void quorvel_tun_close_adapter(QuorvelTunAdapter* adapter) {
    if (!adapter) return;
    // A link kept by an earlier owner would outlive us; make it go with our file.
    ::ioctl(adapter->fd, TUNSETPERSIST, 0);
    ::close(adapter->fd);
    log(QUORVEL_TUN_LOG_INFO, "Closed adapter %s", adapter->name.c_str());
    delete adapter;
}

QUORVEL_TUN_EXPORT std::uint32_t quorvel_tun_get_adapter_index(QuorvelTunAdapter* adapter) {
    if (!adapter || adapter->index == 0) {
        errno = ENODEV;
        return 0;
    }
    return adapter->index;
}

QUORVEL_TUN_EXPORT int quorvel_tun_delete_driver(void) {
    // The kernel's TUN device belongs to the system; once its adapters are
    // closed nothing of this driver remains to be removed.
    log(QUORVEL_TUN_LOG_INFO, "Driver removed");
    return 0;
}

QUORVEL_TUN_EXPORT QuorvelTunSession* quorvel_tun_start_session(QuorvelTunAdapter* adapter, std::uint32_t capacity) {
    if (!adapter || capacity < QUORVEL_TUN_MIN_RING_CAPACITY || capacity > QUORVEL_TUN_MAX_RING_CAPACITY ||
        (capacity & (capacity - 1)) != 0) {
        errno = EINVAL;
        return nullptr;
    }
    if (adapter->in_session.exchange(true)) {
        errno = EBUSY;
        return nullptr;
    }
    QuorvelTunSession* session = nullptr;
    try {
        session = new QuorvelTunSession(adapter, capacity);
    } catch (const std::bad_alloc&) {
        adapter->in_session = false;
        errno = ENOMEM;
        return nullptr;
    }
    if (session->open_read_wait()) {
        log(QUORVEL_TUN_LOG_INFO, "Started session on adapter %s (capacity %u)", adapter->name.c_str(), capacity);
        return session;
    }
    const int saved = errno;
    log(QUORVEL_TUN_LOG_ERR, "Failed to start session on adapter %s: %s", adapter->name.c_str(), std::strerror(saved));
    delete session;
    adapter->in_session = false;
    errno = saved;
    return nullptr;
}

QUORVEL_TUN_EXPORT void quorvel_tun_end_session(QuorvelTunSession* session) {
    if (!session) return;
    session->adapter->in_session = false;
    delete session;
}

QUORVEL_TUN_EXPORT int quorvel_tun_get_read_wait_event(QuorvelTunSession* session) { return session->read_wait; }

QUORVEL_TUN_EXPORT std::uint8_t* quorvel_tun_receive_packet(QuorvelTunSession* session, std::uint32_t* size) {
    std::unique_lock lock(session->receive_lock);
    if (std::uint8_t* queued = session->receive_ring.take(size)) return queued;
    int err = ENODEV;
    if (!session->failed) {
        for (;;) {
            const ssize_t n = ::read(session->adapter->fd, session->scratch.get(), QUORVEL_TUN_MAX_PACKET_SIZE);
            if (n > 0) {
                std::uint8_t* room = session->receive_ring.reserve(static_cast<std::uint32_t>(n));
                if (!room) {
                    // Unreleased packets fill the capacity; this one is lost
                    // as on a full ring.
                    err = ENOBUFS;
                    break;
                }
                std::memcpy(room, session->scratch.get(), static_cast<std::size_t>(n));
                session->receive_ring.commit(room);
                return session->receive_ring.take(size);
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                err = EAGAIN;
                break;
            }
            session->failed = true;
            log(QUORVEL_TUN_LOG_ERR, "Reading from adapter %s failed: %s", session->adapter->name.c_str(),
                n < 0 ? std::strerror(errno) : "end of file");
            break;
        }
    }
    lock.unlock();
    if (err == ENODEV) signal_event(session->failure);
    errno = err;
    return nullptr;
}

QUORVEL_TUN_EXPORT void quorvel_tun_release_receive_packet(QuorvelTunSession* session, const std::uint8_t* packet) {
    std::lock_guard lock(session->receive_lock);
    session->receive_ring.release(packet);
}

QUORVEL_TUN_EXPORT std::uint8_t* quorvel_tun_allocate_send_packet(QuorvelTunSession* session, std::uint32_t size) {
    if (size > QUORVEL_TUN_MAX_PACKET_SIZE) {
        errno = EMSGSIZE;
        return nullptr;
    }
    std::uint8_t* packet;
    {
        std::lock_guard lock(session->send_lock);
        packet = session->send_ring.reserve(size);
    }
    if (!packet) errno = ENOBUFS;
    return packet;
}

QUORVEL_TUN_EXPORT void quorvel_tun_send_packet(QuorvelTunSession* session, const std::uint8_t* packet) {
    // A packet the kernel refuses (not IPv4 or IPv6, or the link gone) is lost
    // like one dropped on a wire.
    [[maybe_unused]] ssize_t n = ::write(session->adapter->fd, packet, PacketRing::size_of(packet));
    std::lock_guard lock(session->send_lock);
    session->send_ring.release(packet);
}
