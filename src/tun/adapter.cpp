/*
 * Wraps the driver's C handles in shared owners and turns its null returns and errno into results.
 * create_adapter_task loads the driver, and create_adapter then opens the adapter and starts a
 * session on it. The session holds the adapter and the adapter holds the library, so they are torn
 * down in that order. A reader alternates between receive and wait, which sleeps on one epoll set
 * for packets and quit, while write_packet copies straight into the driver's send queue.
 */
#include "src/tun/adapter.hpp"

#include "rt/log.hpp"
#include "src/lang/lang.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quorvel::tun {

namespace {

constexpr std::string_view log_target = "quorvel::tun";

// Reading an eventfd resets its counter; on a non-blocking one that is already drained the read
// fails and this gives false.
bool read_event(int fd) {
    std::uint64_t count;
    return ::read(fd, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

}  // namespace

Adapter::~Adapter() {
    // Members are destroyed after this body, so the library is still held during the call.
    if (handle_) library_->api().close_adapter(handle_);
}

ReceivedPacket::~ReceivedPacket() {
    // A moved-from packet has a null session, so the room is given back only once.
    if (session_) session_->api().release_receive_packet(session_->handle(), data_);
}

Session::Session(std::shared_ptr<Adapter> adapter, QuorvelTunSession* handle, int quit_event)
    : adapter_(std::move(adapter)), handle_(handle), quit_event_(quit_event) {}

Session::~Session() {
    if (quit_event_ >= 0 && ::close(quit_event_) < 0) {
        QV_WARN(log_target, "closing the quit event failed", {"error", system_error(errno).message});
    }
    // api() goes through adapter_, which is released only after this body.
    api().end_session(handle_);
}

std::expected<ReceivedPacket, ReceiveFailure> Session::receive() const {
    std::uint32_t size = 0;
    std::uint8_t* data = api().receive_packet(handle_, &size);
    if (data) return ReceivedPacket(this, data, size);
    // ENOBUFS means unreleased packets fill the receive ring and the packet just read was dropped;
    // like EAGAIN it passes, so the reader may go on. Other errors end receiving.
    return std::unexpected(errno == EAGAIN || errno == ENOBUFS ? ReceiveFailure::Empty : ReceiveFailure::Failed);
}

const rt::WaitSet* Session::wait_set() const {
    // The reader and a thread calling hold_reader may both get here first; call_once builds one
    // set for them. A failed attempt isn't repeated, so the result stays null.
    std::call_once(wait_set_made_, [this] {
        read_wait_event_ = api().get_read_wait_event(handle_);
        auto set = std::make_unique<rt::WaitSet>();
        if (set->add(read_wait_event_) && set->add(quit_event_)) wait_set_ = std::move(set);
    });
    return wait_set_.get();
}

WaitResult Session::wait() const {
    const auto* set = wait_set();
    if (!set) return WaitResult::Failed;
    for (;;) {
        epoll_event events[2];
        const int n = ::epoll_wait(set->fd(), events, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            return WaitResult::Failed;
        }
        bool quit = false;
        for (int i = 0; i < n; ++i) {
            // Packets win over a quit: with both ready this returns Readable and leaves the quit
            // event set, so a later wait still reports it.
            if (events[i].data.fd == read_wait_event_) return WaitResult::Readable;
            quit = true;
        }
        // Another thread may have consumed it between the wait and the read;
        // then there is nothing to report yet.
        if (quit && read_event(quit_event_)) return WaitResult::Quit;
    }
}

void Session::hold_reader() const {
    // Only the read-wait event is taken out; a quit still wakes the reader.
    if (const auto* set = wait_set()) set->watch(read_wait_event_, false);
}

void Session::release_reader() const {
    // Watched again, the event is looked at at once and wakes the reader if a packet is queued.
    if (const auto* set = wait_set()) set->watch(read_wait_event_, true);
}

void Session::signal_quit() const {
    if (quit_event_ < 0) return;
    const std::uint64_t one = 1;
    // The result can be ignored: a full counter refuses the write but is still readable. Several
    // signals before one read merge into a single Quit.
    [[maybe_unused]] ssize_t n = ::write(quit_event_, &one, sizeof one);
}

void Session::write_packet(std::span<const std::uint8_t> packet) const {
    // Checked before the size is narrowed to 32 bits below.
    if (packet.size() > max_packet_size) return;
    std::uint8_t* room = api().allocate_send_packet(handle_, static_cast<std::uint32_t>(packet.size()));
    if (!room) return;
    // An empty span may have a null pointer, which memcpy must not be given.
    if (!packet.empty()) std::memcpy(room, packet.data(), packet.size());
    // Room once allocated has to be sent, since sending is also what frees it in the ring.
    api().send_packet(handle_, room);
}

TunError adapter_error(const TunError& error) {
    const std::string text = error.text();
    // The text is searched too, so a message containing "denied" counts even without a matching
    // errno. The search is case-sensitive.
    const bool missing_right = error.system_error == EPERM || error.system_error == EACCES ||
                               text.find("denied") != std::string::npos || text.find("verweigert") != std::string::npos ||
                               text.find("(5)") != std::string::npos;
    if (missing_right) {
        return TunError{tr("Quorvel braucht Administratorrechte. Bitte Quorvel als root starten, etwa mit „sudo“.",
                           "Quorvel needs administrator rights. Please start Quorvel as root, for example with “sudo”."),
                        {},
                        error.system_error};
    }
    return caused_by(tr("Die virtuelle Netzwerkkarte konnte nicht erstellt werden",
                        "The virtual network adapter couldn’t be created"),
                     error);
}

std::expected<AdapterPair, TunError> create_adapter(std::shared_ptr<DriverLibrary> library) {
    library->install_logger();
    const DriverApi& api = library->api();
    const std::string name(adapter_name);

    QuorvelTunAdapter* handle = api.create_adapter(name.c_str());
    if (!handle) return std::unexpected(adapter_error(TunError{"Failed to create adapter", {}, errno}));

    const std::uint32_t index = api.get_adapter_index(handle);
    if (index == 0) {
        // Saved first, because closing the adapter may change errno.
        const int err = errno;
        api.close_adapter(handle);
        return std::unexpected(adapter_error(system_error(err)));
    }
    // From here the Adapter closes the handle on every return. It also keeps the library alive, so
    // `api` stays valid after the move.
    auto adapter = std::make_shared<Adapter>(std::move(library), handle, index);

    QuorvelTunSession* session_handle = api.start_session(handle, session_capacity);
    // errno is copied into the error before the adapter's destructor runs.
    if (!session_handle) return std::unexpected(TunError{"quorvel_tun_start_session failed", {}, errno});

    // Non-blocking, so that wait() doesn't hang on a quit already consumed. A failure gives -1,
    // which the session accepts.
    const int quit_event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto session = std::make_shared<Session>(adapter, session_handle, quit_event);
    QV_INFO(log_target, "adapter created", {"name", name}, {"index", index});
    return AdapterPair{std::move(session), std::move(adapter)};
}

std::expected<AdapterPair, TunError> create_adapter_task(const std::filesystem::path& data_dir) {
    auto library = load_driver(data_dir);
    if (!library) return std::unexpected(std::move(library.error()));
    return create_adapter(std::move(*library));
}

}  // namespace quorvel::tun
