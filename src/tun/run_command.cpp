/*
 * Starts a program through posix_spawn, collects its two outputs over pipes, then reaps the child
 * and maps its status to success or an error. After a bad exit the captured bytes are made valid
 * UTF-8, trimmed and put into the failure text. The pipes are drained before the wait, since a
 * child blocked on a full pipe would not exit.
 */
#include "src/tun/run_command.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace quorvel::tun {

namespace {

// Replaces every byte sequence that is not well-formed UTF-8 with U+FFFD.
std::string valid_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto b = static_cast<unsigned char>(in[i]);
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // Bytes 0x80 to 0xC1 and 0xF5 to 0xFF can't begin a sequence and leave `len` at 0. The
        // narrowed second-byte ranges shut out overlong forms (E0, F0), surrogates (ED) and code
        // points above U+10FFFF (F4).
        if (b < 0x80) len = 1;
        else if (b >= 0xC2 && b <= 0xDF) len = 2;
        else if (b >= 0xE0 && b <= 0xEF) { len = 3; if (b == 0xE0) lo = 0xA0; if (b == 0xED) hi = 0x9F; }
        else if (b >= 0xF0 && b <= 0xF4) { len = 4; if (b == 0xF0) lo = 0x90; if (b == 0xF4) hi = 0x8F; }
        std::size_t good = len == 0 ? 0 : 1;
        // For E2 82 41, `good` reaches 2 and stops at 41: the first two bytes become one U+FFFD
        // and the letter A is kept.
        while (good > 0 && good < len && i + good < in.size()) {
            const auto c = static_cast<unsigned char>(in[i + good]);
            if (c < (good == 1 ? lo : 0x80) || c > (good == 1 ? hi : 0xBF)) break;
            ++good;
        }
        if (len != 0 && good == len) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i += good == 0 ? 1 : good;  // a maximal bad prefix is one replacement
        }
    }
    return out;
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view space = " \t\n\r\f\v";
    const auto first = s.find_first_not_of(space);
    // Text of nothing but white space gives an empty view, which lets the caller fall back to the
    // other output.
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

// Closes whichever ends are still open on any return path; -1 marks an end that was never opened
// or is already closed.
struct Pipe {
    int read = -1, write = -1;
    ~Pipe() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
    }
};

}  // namespace

std::string command_failure_text(std::string_view name, std::string_view out, std::string_view err) {
    // Named strings, because `shown` is a view into one of them until the text is built.
    const std::string err_text = valid_utf8(err);
    const std::string out_text = valid_utf8(out);
    std::string_view shown = trim(err_text);
    if (shown.empty()) shown = trim(out_text);
    std::string text(name);
    text += " meldet: ";
    text += shown;
    return text;
}

std::expected<void, TunError> run_command(const std::filesystem::path& program, const std::vector<std::string>& args) {
    Pipe out, err;
    int fds[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies that dup2 makes as 1
    // and 2 stay open there.
    if (::pipe2(fds, O_CLOEXEC) < 0) return std::unexpected(system_error(errno));
    out.read = fds[0], out.write = fds[1];
    if (::pipe2(fds, O_CLOEXEC) < 0) return std::unexpected(system_error(errno));
    err.read = fds[0], err.write = fds[1];

    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    ::posix_spawn_file_actions_adddup2(&actions, err.write, 2);

    std::vector<char*> argv;
    std::string path = program.string();
    argv.push_back(path.data());
    // posix_spawn takes mutable pointers, so the arguments are copied. `copies` must not change
    // once its pointers are in `argv`.
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The children get a fixed environment: the program's own could change what they do or the
    // language of the error texts we show.
    std::string env_path = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    std::string env_lang = "LC_ALL=C";
    char* envp[] = {env_path.data(), env_lang.data(), nullptr};

    pid_t pid = -1;
    // posix_spawn returns the error number itself, so the check below uses the result and not
    // errno.
    const int spawn_rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp);
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawn_rc != 0) return std::unexpected(system_error(spawn_rc));
    ::close(out.write), out.write = -1;
    ::close(err.write), err.write = -1;

    std::string captured[2];
    pollfd fds_poll[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
    int open = 2;
    int read_error = 0;
    // Both pipes are served together, so a child that fills one isn't stuck while the other is
    // being read. End of file can arrive because the parent's write ends were closed above.
    while (open > 0) {
        if (::poll(fds_poll, 2, -1) < 0) {
            if (errno == EINTR) continue;
            read_error = errno;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds_poll[i].fd < 0 || fds_poll[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds_poll[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                captured[i].append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                if (n < 0) read_error = errno;
                // poll skips negative descriptors, so a finished pipe keeps its slot. The Pipe
                // object still owns the real descriptor and closes it.
                fds_poll[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    // Also reached after a read error, so the child is reaped before that error is returned.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(system_error(errno));
    }
    if (read_error != 0) return std::unexpected(system_error(read_error));
    // A child ended by a signal fails WIFEXITED and is reported like a non-zero exit.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    return std::unexpected(TunError{command_failure_text(program.filename().string(), captured[0], captured[1]), {}, 0});
}

}  // namespace quorvel::tun
