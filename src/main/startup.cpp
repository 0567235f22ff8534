#include "src/main/startup.hpp"

#include "rt/log.hpp"
#include "src/lang/lang.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace quorvel {
namespace {

std::string ascii_lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// Creates ".probe" exclusively without following links and removes it again.
// A stale probe file (a crash between create and remove) is removed first.
bool probe_writable(const std::filesystem::path& dir) {
    const auto probe = dir / ".probe";
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            ::unlink(probe.c_str());
            return true;
        }
        if (errno != EEXIST || ::unlink(probe.c_str()) != 0) return false;
    }
    return false;
}

// The temporary folder is shared with every user, and the program runs as
// root and later loads a library from its data folder: a "Quorvel" there is
// used only when it is a real folder of ours that no one else can write;
// otherwise a fresh private folder is made beside it.
std::filesystem::path private_temp_dir(const std::filesystem::path& temp) {
    const auto dir = temp / FALLBACK_DIR_NAME;
    ::mkdir(dir.c_str(), 0700);
    struct stat st{};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return dir;
    std::string pattern = (temp / (std::string(FALLBACK_DIR_NAME) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data())) return pattern;
    return dir;
}

}  // namespace

std::optional<std::string> switch_value(const std::vector<std::string>& args, std::string_view name) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] != name) continue;
        if (i + 1 >= args.size() || args[i + 1].empty()) return std::nullopt;
        return ascii_lower(args[i + 1]);
    }
    return std::nullopt;
}

CommandLine parse_command_line(const std::vector<std::string>& args) {
    CommandLine cmd;
    for (const auto& a : args) {
        if (a == "--purge") {
            cmd.purge = true;
            break;
        }
    }
    if (auto lang = switch_value(args, "--lang"); lang && (*lang == "de" || *lang == "en")) cmd.lang = lang;
    if (auto theme = switch_value(args, "--theme"); theme && (*theme == "light" || *theme == "dark"))
        cmd.theme = theme;
    return cmd;
}

CommandLine parse_command_line(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    return parse_command_line(args);
}

DataDirInputs data_dir_inputs_from_system() {
    DataDirInputs in;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec && exe.has_parent_path()) in.executable = exe;
    in.xdg_data_home = env("XDG_DATA_HOME");
    in.home = env("HOME");
    in.temp_dir = std::filesystem::temp_directory_path(ec);
    if (ec) in.temp_dir = "/tmp";
    return in;
}

std::filesystem::path choose_data_dir(const DataDirInputs& in) {
    std::error_code ec;
    if (in.executable && in.executable->has_parent_path()) {
        auto candidate = in.executable->parent_path() / PORTABLE_DIR_NAME;
        std::filesystem::create_directories(candidate, ec);
        if (!ec && probe_writable(candidate)) return candidate;
    }
    std::filesystem::path base;
    // XDG: a relative value is invalid and is ignored.
    if (in.xdg_data_home && !in.xdg_data_home->empty() && in.xdg_data_home->front() == '/')
        base = *in.xdg_data_home;
    else if (in.home && !in.home->empty())
        base = std::filesystem::path(*in.home) / ".local" / "share";
    else
        return private_temp_dir(in.temp_dir);
    auto dir = base / FALLBACK_DIR_NAME;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

std::filesystem::path choose_data_dir() { return choose_data_dir(data_dir_inputs_from_system()); }

int run_purge(const std::filesystem::path& data_dir, AdapterService* adapter) {
    if (!adapter) return 1;
    return adapter->purge_host_traces(data_dir) ? 0 : 1;
}

void apply_language(const CommandLine& cmd) { set_english(cmd.lang == "en"); }

void init_logging() { rt::init_logging(); }

std::shared_ptr<App> make_app(const std::filesystem::path& data_dir, const CommandLine& cmd, Config config,
                              Services services) {
    return std::make_shared<App>(data_dir, cmd.lang, cmd.theme, std::move(config), std::move(services));
}

}  // namespace quorvel
