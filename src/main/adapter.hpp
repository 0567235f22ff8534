#pragma once
// What the application core needs of the virtual adapter. The real
// implementation lives with the adapter code and is installed into App's
// services at start-up; tests install fakes.

#include "src/main/error.hpp"

#include <expected>
#include <filesystem>
#include <memory>

namespace quorvel {

// The owner of one running network's adapter. Destroying it blocks: it stops
// the reader thread and waits for it, removes the firewall rule, ends the
// adapter session and closes the adapter. Only the blocking pool destroys it.
class Tun {
public:
    virtual ~Tun() = default;
};

class AdapterService {
public:
    virtual ~AdapterService() = default;

    // Writes and loads the driver library in `data_dir`, creates the adapter and
    // starts its session. Blocking; called on the blocking pool. The error's
    // texts are in the interface language of the moment.
    virtual std::expected<std::unique_ptr<Tun>, Error> create_adapter(const std::filesystem::path& data_dir) = 0;

    // Removes the firewall rule, the adapter, the driver and the driver file.
    // Blocking; prints nothing. Called for --purge and by the purge command.
    virtual std::expected<void, Error> purge_host_traces(const std::filesystem::path& data_dir) = 0;
};

}  // namespace quorvel
