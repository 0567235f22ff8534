/*
 * Reads the settings file into a Config and replaces it on disk in one step. Loading passes the
 * text from read_file to parse_config, and a failure in either goes through keep_broken_file and
 * ends in the defaults, so the caller gets a usable Config either way. Saving renders the Config
 * to text and hands it to write_settings, where the order of write, flush and rename matters.
 * Errors travel upward as text that names the failed step.
 */
#include "src/main/settings_file.hpp"

#include "rt/log.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorvel {
namespace {

constexpr std::string_view LOG_TARGET = "quorvel::settings";

std::string errno_text(std::string_view what, int err) { return std::string(what) + ": " + std::strerror(err); }

// Missing is kept apart from Failed so that a first start gets the defaults without a warning or a
// rename.
enum class ReadOutcome { Ok, Missing, Failed };

// Appends to `out`, which may hold part of the file when a later read fails; load_config uses it
// only on Ok. A symbolic link at the path makes open fail, which counts as Failed, not Missing.
ReadOutcome read_file(const std::filesystem::path& path, std::string& out, std::string& error) {
    // A link in place of the file is not followed: the file is ours alone.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return ReadOutcome::Missing;
        error = errno_text("open", errno);
        return ReadOutcome::Failed;
    }
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the call before any byte arrived, so the read is simply
            // repeated.
            if (errno == EINTR) continue;
            error = errno_text("read", errno);
            ::close(fd);
            return ReadOutcome::Failed;
        }
        if (n == 0) break;
        out.append(buf, std::size_t(n));
    }
    ::close(fd);
    return ReadOutcome::Ok;
}

// One write may take fewer bytes than offered, so the loop drops what was taken and offers the
// rest: of 10000 bytes with 4096 taken, 5904 remain.
std::expected<void, std::string> write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text("write", errno));
        }
        text.remove_prefix(std::size_t(n));
    }
    return {};
}

std::expected<void, std::string> write_settings(const std::filesystem::path& dir, const std::string& text) {
    const auto target = dir / SETTINGS_FILE_NAME;
    const auto temp = dir / (std::string(SETTINGS_FILE_NAME) + ".tmp");
    // A leftover (or planted) temporary file or link is removed so the
    // exclusive create below starts from nothing.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(errno_text("remove " + temp.string(), errno));
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_text("create " + temp.string(), errno));
    // For failures while the descriptor is still open. The message is built before this runs, so
    // close and unlink cannot change the errno it reports.
    auto fail = [&](std::string message) -> std::expected<void, std::string> {
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(std::move(message));
    };
    // The mode given to open is reduced by the process's umask; this sets exactly 0600.
    if (::fchmod(fd, 0600) != 0) return fail(errno_text("chmod " + temp.string(), errno));
    if (auto r = write_all(fd, text); !r) return fail(r.error() + " " + temp.string());
    // The content must reach the disk before the rename, or a crash could leave the final name on
    // an empty or partial file.
    if (::fsync(fd) != 0) return fail(errno_text("fsync " + temp.string(), errno));
    // Handled without `fail`, which would close the same descriptor a second time.
    if (::close(fd) != 0) {
        ::unlink(temp.c_str());
        return std::unexpected(errno_text("close " + temp.string(), errno));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        // Saved first because unlink may overwrite errno.
        int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(errno_text("rename to " + target.string(), err));
    }
    // The rename is only durable once the folder itself is on disk.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return std::unexpected(errno_text("open folder " + dir.string(), errno));
    int rc = ::fsync(dfd);
    int err = errno;
    ::close(dfd);
    // EINVAL means the file system cannot flush a folder this way, so it is not treated as a
    // failed save.
    if (rc != 0 && err != EINVAL) return std::unexpected(errno_text("fsync folder " + dir.string(), err));
    return {};
}

// A failed rename is only logged; loading goes on with the defaults either way.
void keep_broken_file(const std::filesystem::path& dir, const std::string& why) {
    const auto path = dir / SETTINGS_FILE_NAME;
    const auto aside = dir / (std::string(SETTINGS_FILE_NAME) + ".broken");
    if (::rename(path.c_str(), aside.c_str()) == 0) {
        QV_WARN(LOG_TARGET, "Einstellungsdatei unlesbar, beiseitegelegt; es gelten die Voreinstellungen",
                {"error", why}, {"kept_as", aside.string()});
    } else {
        QV_WARN(LOG_TARGET, "Einstellungsdatei unlesbar und konnte nicht beiseitegelegt werden",
                {"error", why}, {"rename_error", std::string(std::strerror(errno))});
    }
}

}  // namespace

Config load_config(const std::filesystem::path& data_dir) {
    std::string text, error;
    switch (read_file(data_dir / SETTINGS_FILE_NAME, text, error)) {
    case ReadOutcome::Missing: return Config{};
    case ReadOutcome::Failed: keep_broken_file(data_dir, error); return Config{};
    case ReadOutcome::Ok: break;
    }
    auto config = parse_config(text);
    if (!config) {
        keep_broken_file(data_dir, config.error().message);
        return Config{};
    }
    return std::move(*config);
}

std::expected<void, std::string> save_config(const std::filesystem::path& data_dir, const Config& config) {
    auto r = write_settings(data_dir, write_config_text(config));
    if (!r) QV_ERROR(LOG_TARGET, "Einstellungen konnten nicht gespeichert werden: " + r.error());
    return r;
}

}  // namespace quorvel
