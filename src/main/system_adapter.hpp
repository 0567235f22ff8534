#pragma once
// The real adapter behind the core's adapter interface: the TUN driver of
// src/tun. Install it at start-up:
//   services.adapter = std::make_shared<quorvel::SystemAdapter>();

#include "src/main/adapter.hpp"

#include "src/tun/tun.hpp"

#include <memory>

namespace quorvel {

// A running network's adapter. The node reaches the device through
// system_tun() to start the reader and send packets.
class SystemTun : public Tun {
public:
    explicit SystemTun(std::unique_ptr<tun::Tun> inner) : inner_(std::move(inner)) {}
    // Blocks (reader join, nft); only the blocking pool destroys it.
    ~SystemTun() override = default;
    tun::Tun& device() { return *inner_; }

private:
    std::unique_ptr<tun::Tun> inner_;
};

// The device under an adapter owner made by SystemAdapter; nullptr for any
// other owner (a test's fake).
tun::Tun* system_tun(Tun* owner);

class SystemAdapter : public AdapterService {
public:
    std::expected<std::unique_ptr<Tun>, Error> create_adapter(const std::filesystem::path& data_dir) override;
    std::expected<void, Error> purge_host_traces(const std::filesystem::path& data_dir) override;
};

}  // namespace quorvel
