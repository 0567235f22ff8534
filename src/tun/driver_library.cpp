/*
 * Turns the driver's bytes into a table of callable entry points. load_driver() first asks
 * open_identical() for a usable copy on disk and falls back to write_fresh(); both give back an
 * open descriptor, and the library is loaded through that descriptor instead of its path. Each
 * entry point is then looked up by name, and the module passes to a DriverLibrary only when none
 * is missing. install_logger() is a separate step that load_driver() leaves to its caller.
 */
#include "src/tun/driver_library.hpp"

#include "rt/log.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace quorvel::tun {

namespace {

constexpr std::string_view log_target = "quorvel::tun";

void forward_driver_message(int level, const char* message) {
    using rt::Level;
    // A level outside the three known ones is logged as Debug.
    const Level lvl = level == QUORVEL_TUN_LOG_INFO   ? Level::Info
                      : level == QUORVEL_TUN_LOG_WARN ? Level::Warn
                      : level == QUORVEL_TUN_LOG_ERR  ? Level::Error
                                                      : Level::Debug;
    QV_LOG(lvl, log_target, std::string("quorvel-tun: ") + message);
}

// Owns one descriptor, with -1 for none. Moving leaves -1 in the source, so a descriptor is closed
// once, by its last owner.
class Fd {
public:
    Fd() : fd_(-1) {}
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(std::exchange(o.fd_, -1));
        return *this;
    }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// The open file at `path` when it is a regular file of ours that nobody else
// may write and holds exactly `bytes`; otherwise nothing (a read error counts
// as a difference).
Fd open_identical(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The checks
    // below use this descriptor, so they and the read concern the same file even if the path is
    // replaced meanwhile.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return {};
    struct stat st{};
    // Mask 022 is the write bit of group and others: mode 0664 leaves 020 and is rejected, 0644
    // leaves 0. Comparing the size here also means that content is read only for a file of the
    // right length.
    if (::fstat(fd.get(), &st) < 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0 ||
        static_cast<std::uint64_t>(st.st_size) != bytes.size()) {
        return {};
    }
    std::vector<std::uint8_t> content(bytes.size());
    std::size_t got = 0;
    while (got < content.size()) {
        const ssize_t n = ::read(fd.get(), content.data() + got, content.size() - got);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file became shorter after fstat, which counts as a difference too.
        if (n <= 0) return {};
        got += static_cast<std::size_t>(n);
    }
    if (std::memcmp(content.data(), bytes.data(), bytes.size()) != 0) return {};
    return fd;
}

// Writes `bytes` to a fresh file that is then renamed over `path`, so a copy
// that is loaded at this moment keeps its pages. Returns the new file, open.
std::expected<Fd, int> write_fresh(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    ::unlink(temporary.c_str());
    // O_EXCL fails if something took the temporary name again after the unlink. Mode 0644 grants
    // no write access to group or others, so the file meets the permission test of
    // open_identical() at the next load.
    Fd fd(::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.get() < 0) return std::unexpected(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved before the unlink, which may overwrite errno. A write that returns 0 sets no
            // errno, hence EIO.
            const int err = n < 0 ? errno : EIO;
            ::unlink(temporary.c_str());
            return std::unexpected(err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::rename(temporary.c_str(), path.c_str()) < 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(err);
    }
    // A rename keeps the inode, so this descriptor now refers to the file at `path`.
    return fd;
}

// Fn is deduced from the DriverApi field, so the symbol is cast to that field's signature; nothing
// checks that the library's function really has it. A missing symbol leaves the slot null.
template <class Fn>
bool resolve(void* module, const char* name, Fn& slot) {
    void* symbol = ::dlsym(module, name);
    slot = reinterpret_cast<Fn>(symbol);
    return symbol != nullptr;
}

}  // namespace

DriverLibrary::~DriverLibrary() {
    // The pointers in api_ dangle after this, so whoever calls through them must still hold the
    // shared_ptr.
    if (module_) ::dlclose(module_);
}

void DriverLibrary::install_logger() const {
    // set_logger may be null in a table that load_driver() did not fill.
    if (api_.set_logger) api_.set_logger(&forward_driver_message);
}

std::expected<std::shared_ptr<DriverLibrary>, TunError> load_driver(const std::filesystem::path& data_dir,
                                                                     std::span<const std::uint8_t> driver) {
    const std::filesystem::path path = data_dir / driver_file_name;
    Fd file = open_identical(path, driver);
    // An absent, differing or unreadable file all arrive here as an empty Fd and are handled
    // alike, by writing a new copy.
    if (file.get() < 0) {
        auto written = write_fresh(path, driver);
        if (!written) {
            return std::unexpected(
                caused_by(std::string(driver_file_name) + " konnte nicht abgelegt werden", system_error(written.error())));
        }
        file = std::move(*written);
        QV_DEBUG(log_target, "driver library written", {"path", path.string()});
    }
    // Loading through the descriptor we checked or wrote keeps a file swapped
    // into the folder meanwhile from being loaded in its place.
    const std::string fd_path = "/proc/self/fd/" + std::to_string(file.get());
    ::dlerror();
    // RTLD_NOW binds all functions at once, so an unresolved one becomes an error here instead of
    // ending the process at its first call. RTLD_LOCAL keeps the driver's symbols out of lookups
    // by libraries loaded later.
    void* module = ::dlopen(fd_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* why = ::dlerror();
        // Reports `path`, since the descriptor path would tell the reader nothing about which file
        // failed.
        return std::unexpected(TunError{path.string() + ": " + (why ? why : "cannot be loaded"), {}, 0});
    }
    DriverApi api;
    const char* missing = nullptr;
    // The chain stops at the first name not found, so the error reports that one even if others
    // are missing as well.
    if (!resolve(module, "quorvel_tun_create_adapter", api.create_adapter)) missing = "quorvel_tun_create_adapter";
    else if (!resolve(module, "quorvel_tun_close_adapter", api.close_adapter)) missing = "quorvel_tun_close_adapter";
    else if (!resolve(module, "quorvel_tun_open_adapter", api.open_adapter)) missing = "quorvel_tun_open_adapter";
    else if (!resolve(module, "quorvel_tun_get_adapter_index", api.get_adapter_index)) missing = "quorvel_tun_get_adapter_index";
    else if (!resolve(module, "quorvel_tun_get_driver_version", api.get_driver_version)) missing = "quorvel_tun_get_driver_version";
    else if (!resolve(module, "quorvel_tun_delete_driver", api.delete_driver)) missing = "quorvel_tun_delete_driver";
    else if (!resolve(module, "quorvel_tun_set_logger", api.set_logger)) missing = "quorvel_tun_set_logger";
    else if (!resolve(module, "quorvel_tun_start_session", api.start_session)) missing = "quorvel_tun_start_session";
    else if (!resolve(module, "quorvel_tun_end_session", api.end_session)) missing = "quorvel_tun_end_session";
    else if (!resolve(module, "quorvel_tun_get_read_wait_event", api.get_read_wait_event)) missing = "quorvel_tun_get_read_wait_event";
    else if (!resolve(module, "quorvel_tun_receive_packet", api.receive_packet)) missing = "quorvel_tun_receive_packet";
    else if (!resolve(module, "quorvel_tun_release_receive_packet", api.release_receive_packet)) missing = "quorvel_tun_release_receive_packet";
    else if (!resolve(module, "quorvel_tun_allocate_send_packet", api.allocate_send_packet)) missing = "quorvel_tun_allocate_send_packet";
    else if (!resolve(module, "quorvel_tun_send_packet", api.send_packet)) missing = "quorvel_tun_send_packet";
    if (missing) {
        ::dlclose(module);
        return std::unexpected(TunError{path.string() + ": undefined symbol: " + missing, {}, 0});
    }
    // From here the DriverLibrary closes the module. `file` is closed on return, which does not
    // affect the mapped library.
    return std::make_shared<DriverLibrary>(module, api);
}

}  // namespace quorvel::tun
