#pragma once
// The adapter driver library carried in the program: written to the data
// folder as "quorvel-tun.so" when no identical copy is there, then loaded.

#include "src/tun/driver/quorvel_tun.h"
#include "src/tun/tun_error.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>

namespace quorvel::tun {

inline constexpr std::string_view driver_file_name = "quorvel-tun.so";

// The driver's entry points, resolved in this order.
struct DriverApi {
    QuorvelTunCreateAdapterFn create_adapter = nullptr;
    QuorvelTunCloseAdapterFn close_adapter = nullptr;
    QuorvelTunOpenAdapterFn open_adapter = nullptr;
    QuorvelTunGetAdapterIndexFn get_adapter_index = nullptr;
    QuorvelTunGetDriverVersionFn get_driver_version = nullptr;
    QuorvelTunDeleteDriverFn delete_driver = nullptr;
    QuorvelTunSetLoggerFn set_logger = nullptr;
    QuorvelTunStartSessionFn start_session = nullptr;
    QuorvelTunEndSessionFn end_session = nullptr;
    QuorvelTunGetReadWaitEventFn get_read_wait_event = nullptr;
    QuorvelTunReceivePacketFn receive_packet = nullptr;
    QuorvelTunReleaseReceivePacketFn release_receive_packet = nullptr;
    QuorvelTunAllocateSendPacketFn allocate_send_packet = nullptr;
    QuorvelTunSendPacketFn send_packet = nullptr;
};

// A loaded driver library, shared by every adapter and session made from it;
// the module is unloaded when the last holder lets go.
class DriverLibrary {
public:
    // `module` is the dlopen handle, or nullptr for entry points that are not
    // in a module (tests).
    DriverLibrary(void* module, const DriverApi& api) : module_(module), api_(api) {}
    ~DriverLibrary();
    DriverLibrary(const DriverLibrary&) = delete;
    DriverLibrary& operator=(const DriverLibrary&) = delete;

    const DriverApi& api() const { return api_; }

    // Routes the driver's messages into the log (target "quorvel::tun",
    // prefixed "quorvel-tun: "). The logger lives inside the loaded module, so
    // each load installs it; installing it again on the same module is harmless.
    void install_logger() const;

private:
    void* module_;
    DriverApi api_;
};

// The carried copy of the driver library.
std::span<const std::uint8_t> embedded_driver();

// Writes `driver` as "quorvel-tun.so" into `data_dir` unless the file there
// already holds exactly these bytes (then its timestamps stay), and loads it.
// Blocks. Errors: "quorvel-tun.so konnte nicht abgelegt werden" (German only)
// with the file error as cause; the loader's message when loading fails or an
// entry point is missing.
std::expected<std::shared_ptr<DriverLibrary>, TunError> load_driver(
    const std::filesystem::path& data_dir, std::span<const std::uint8_t> driver = embedded_driver());

}  // namespace quorvel::tun
