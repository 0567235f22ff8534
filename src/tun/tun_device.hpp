#pragma once
// The adapter handle a running node holds: it writes received packets into
// the adapter and sets the adapter's address.

#include "src/tun/adapter.hpp"
#include "src/tun/run_command.hpp"
#include "src/tun/tun_error.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

namespace quorvel::tun {

class TunDevice {
public:
    virtual ~TunDevice() = default;

    // Hands one IPv4 packet to local programs. Never fails and never logs:
    // packets over 65,535 bytes or without room in the send queue are
    // dropped. Takes no lock; any thread, concurrently.
    virtual void write_packet(std::span<const std::uint8_t> packet) = 0;

    // Gives the adapter `ip`/24, MTU 1280 and the firewall rule. Blocks;
    // callers use the blocking pool.
    virtual std::expected<void, TunError> set_ip(const boost::asio::ip::address_v4& ip) = 0;
};

// The device over a real session; holds the session (so the adapter stays)
// until released. `run` runs ip and nft.
std::shared_ptr<TunDevice> make_tun_device(std::shared_ptr<Session> session, std::uint32_t interface_index,
                                           CommandRunner run = run_command);

}  // namespace quorvel::tun
