/*
 * Connects the core's adapter interface to the TUN driver, turning driver errors into core errors
 * and wrapping each new device in a SystemTun that owns it.
 */
#include "src/main/system_adapter.hpp"

#include "src/tun/adapter.hpp"
#include "src/tun/purge.hpp"

namespace quorvel {
namespace {
Error from_tun(const tun::TunError& e) { return Error{e.message, e.causes}; }
}  // namespace

tun::Tun* system_tun(Tun* owner) {
    // The result is borrowed and dies with the owner; a null owner also gives nullptr.
    auto* real = dynamic_cast<SystemTun*>(owner);
    return real ? &real->device() : nullptr;
}

std::expected<std::unique_ptr<Tun>, Error> SystemAdapter::create_adapter(const std::filesystem::path& data_dir) {
    auto pair = tun::create_adapter_task(data_dir);
    if (!pair) return std::unexpected(from_tun(pair.error()));
    return std::make_unique<SystemTun>(std::make_unique<tun::Tun>(std::move(*pair)));
}

std::expected<void, Error> SystemAdapter::purge_host_traces(const std::filesystem::path& data_dir) {
    auto r = tun::purge_host_traces(data_dir);
    if (!r) return std::unexpected(from_tun(r.error()));
    return {};
}

}  // namespace quorvel
