/*
 * Undoes the host changes step by step and carries on after most failures: what couldn't be
 * removed is added to one shared list, which becomes the single cause of the error returned at the
 * end. A driver library that can't be loaded ends the run early, because the adapter and driver
 * steps go through its entry points.
 */
#include "src/tun/purge.hpp"

#include "rt/log.hpp"
#include "src/lang/lang.hpp"
#include "src/tun/adapter.hpp"
#include "src/tun/host_config.hpp"

#include <net/if.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace quorvel::tun {

namespace {

constexpr std::string_view log_target = "quorvel::tun";

// Deletes `path`; a file that isn't there counts as deleted.
std::expected<void, TunError> delete_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return std::unexpected(caused_by(path.string(), system_error(errno)));
}

}  // namespace

std::expected<void, TunError> purge_host_traces(const std::filesystem::path& data_dir, const CommandRunner& run,
                                                std::span<const std::uint8_t> driver) {
    std::vector<std::string> left;

    if (auto removed = remove_firewall_rule(run); !removed) left.push_back(removed.error().text());
    QV_DEBUG(log_target, "Linux keeps no network profiles; none to remove");

    auto library = load_driver(data_dir, driver);
    if (!library) return std::unexpected(std::move(library.error()));
    (*library)->install_logger();
    const DriverApi& api = (*library)->api();

    const std::string name(adapter_name);
    remove_broadcast_route(name, run);
    if (QuorvelTunAdapter* adapter = api.open_adapter(name.c_str())) {
        api.get_adapter_index(adapter);
        api.close_adapter(adapter);
        // The close call reports no result, so the link is looked up by name afterwards; 0 means
        // no interface has that name.
        if (::if_nametoindex(name.c_str()) != 0) left.push_back(name + ": still present");
    } else if (errno != ENODEV) {
        left.push_back(caused_by(name, system_error(errno)).text());
    }

    if (api.delete_driver() != 0) left.push_back(caused_by("driver", system_error(errno)).text());
    // Gives up the library before its file is deleted. `api` came from it, so no driver call may
    // follow.
    library->reset();

    std::filesystem::path file = data_dir / driver_file_name;
    if (auto deleted = delete_file(file); !deleted) left.push_back(deleted.error().text());
    file += ".tmp";
    if (auto deleted = delete_file(file); !deleted) left.push_back(deleted.error().text());

    if (left.empty()) return {};
    TunError error{tr("Nicht alles konnte entfernt werden", "Not everything could be removed"), {}, 0};
    std::string what;
    // Two entries "a" and "b" become "a; b".
    for (const std::string& item : left) what += (what.empty() ? "" : "; ") + item;
    error.causes.push_back(std::move(what));
    return std::unexpected(std::move(error));
}

}  // namespace quorvel::tun
