#pragma once
// Removes what the program installs on the machine for its adapter.

#include "src/tun/driver_library.hpp"
#include "src/tun/run_command.hpp"
#include "src/tun/tun_error.hpp"

#include <expected>
#include <filesystem>

namespace quorvel::tun {

// In order: the firewall table, (network profiles: none on Linux), the driver
// library written and loaded, a leftover adapter "Quorvel" opened and closed
// (which removes its link), the driver asked to remove itself, the library
// unloaded and "quorvel-tun.so" deleted. Blocks; never on the asynchronous
// workers. Errors: the driver library's error (then the adapter stays); or,
// when something that exists could not be removed, "Nicht alles konnte
// entfernt werden" / "Not everything could be removed" with what stayed as
// cause. What isn't there counts as removed. Never touches the settings.
std::expected<void, TunError> purge_host_traces(const std::filesystem::path& data_dir,
                                                const CommandRunner& run = run_command,
                                                std::span<const std::uint8_t> driver = embedded_driver());

}  // namespace quorvel::tun
