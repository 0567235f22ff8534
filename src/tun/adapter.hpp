#pragma once
// The adapter "Quorvel" and its packet session, made through the driver
// library.

#include "rt/wait_fd.hpp"
#include "src/tun/driver_library.hpp"
#include "src/tun/tun_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>

namespace quorvel::tun {

inline constexpr std::string_view adapter_name = "Quorvel";
// Bytes of each of the session's receive and send queues.
inline constexpr std::uint32_t session_capacity = 0x400000;
// The largest packet write_packet hands on.
inline constexpr std::size_t max_packet_size = 65535;

// An open adapter; closed (and its link removed) when the last holder lets go.
class Adapter {
public:
    Adapter(std::shared_ptr<DriverLibrary> library, QuorvelTunAdapter* handle, std::uint32_t index)
        : library_(std::move(library)), handle_(handle), index_(index) {}
    ~Adapter();
    Adapter(const Adapter&) = delete;
    Adapter& operator=(const Adapter&) = delete;

    // The interface index of the adapter's link.
    std::uint32_t index() const { return index_; }
    QuorvelTunAdapter* handle() const { return handle_; }
    const std::shared_ptr<DriverLibrary>& library() const { return library_; }

private:
    std::shared_ptr<DriverLibrary> library_;
    QuorvelTunAdapter* handle_;
    std::uint32_t index_;
};

class Session;

// A packet taken from the receive queue; its room goes back to the queue when
// this is destroyed. Must not outlive its session.
class ReceivedPacket {
public:
    ReceivedPacket(const Session* session, std::uint8_t* data, std::uint32_t size)
        : session_(session), data_(data), size_(size) {}
    ReceivedPacket(ReceivedPacket&& o) noexcept
        : session_(std::exchange(o.session_, nullptr)), data_(o.data_), size_(o.size_) {}
    ReceivedPacket& operator=(ReceivedPacket&&) = delete;
    ~ReceivedPacket();

    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

private:
    const Session* session_;
    std::uint8_t* data_;
    std::uint32_t size_;
};

enum class ReceiveFailure {
    Empty,   // nothing queued now; wait() and try again
    Failed,  // the adapter delivers nothing more
};

enum class WaitResult {
    Readable,  // packets may have arrived
    Quit,      // signal_quit() was called
    Failed,    // the wait itself failed
};

// The packet session of an adapter; ended when the last holder lets go.
//
// Threads: receive() and wait() belong to one reader thread at a time;
// write_packet() and signal_quit() may be called from any thread.
class Session {
public:
    // `quit_event` is an eventfd owned by the session, or -1 when it couldn't
    // be made (wait() then fails, so a reader never waits for a quit that
    // can't come).
    Session(std::shared_ptr<Adapter> adapter, QuorvelTunSession* handle, int quit_event);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The next received packet, or why there is none.
    std::expected<ReceivedPacket, ReceiveFailure> receive() const;

    // Waits without limit until packets may have arrived or the quit event is
    // set, looking at the read-wait event first; consumes a quit it reports.
    WaitResult wait() const;

    // Sets the quit event; the reader's next wait() consumes it.
    void signal_quit() const;

    // While held, packets that arrive do not end the reader's wait(): for a
    // thread that writes into the adapter and reads what the system answers
    // itself, so that the kernel does not also wake the reader for it.
    // Releasing looks again, so what is still queued then ends the wait.
    // Hold and release in pairs, from one thread at a time.
    void hold_reader() const;
    void release_reader() const;

    // Hands one packet to the local system. Packets over 65,535 bytes, and
    // packets for which the send queue has no room, are dropped silently.
    void write_packet(std::span<const std::uint8_t> packet) const;

    const std::shared_ptr<Adapter>& adapter() const { return adapter_; }
    const DriverApi& api() const { return adapter_->library()->api(); }
    QuorvelTunSession* handle() const { return handle_; }

private:
    std::shared_ptr<Adapter> adapter_;
    QuorvelTunSession* handle_;
    // The set wait() sleeps on: the driver's read-wait event and the quit
    // event; null when it couldn't be made.
    const rt::WaitSet* wait_set() const;

    int quit_event_;
    mutable std::once_flag wait_set_made_;
    mutable int read_wait_event_ = -1;
    mutable std::unique_ptr<rt::WaitSet> wait_set_;
};

struct AdapterPair {
    std::shared_ptr<Session> session;
    std::shared_ptr<Adapter> adapter;
};

// Loads the driver from `data_dir`, creates the adapter "Quorvel" (link up)
// and starts its session. Blocks; run it on the blocking pool. The driver's
// own errors are returned unchanged; see adapter_error for the rest.
std::expected<AdapterPair, TunError> create_adapter_task(const std::filesystem::path& data_dir);

// The same steps on an already loaded driver.
std::expected<AdapterPair, TunError> create_adapter(std::shared_ptr<DriverLibrary> library);

// The text an adapter-creation failure shows: the administrator-rights text in
// the interface language when the failure is a missing right (EPERM, EACCES,
// or a text containing "denied", "verweigert" or "(5)"), else the generic
// text, ": " and the error's own text.
TunError adapter_error(const TunError& error);

}  // namespace quorvel::tun
