/*
 * Implements the node's device on top of a shared session: packets go straight to the session,
 * while address changes go through the host configuration with the stored command runner.
 */
#include "src/tun/tun_device.hpp"

#include "src/lang/lang.hpp"
#include "src/tun/host_config.hpp"

#include <net/if.h>

#include <cerrno>
#include <string>

namespace quorvel::tun {

namespace {

class SessionTunDevice final : public TunDevice {
public:
    SessionTunDevice(std::shared_ptr<Session> session, std::uint32_t index, CommandRunner run)
        : session_(std::move(session)), index_(index), run_(std::move(run)) {}

    void write_packet(std::span<const std::uint8_t> packet) override { session_->write_packet(packet); }

    std::expected<void, TunError> set_ip(const boost::asio::ip::address_v4& ip) override {
        char name[IF_NAMESIZE] = {};
        // The name is looked up from the index on each call, so an interface renamed in between is
        // still found.
        if (!::if_indextoname(index_, name)) {
            return std::unexpected(
                caused_by(tr("IP-Adresse konnte nicht gesetzt werden", "The IP address couldn’t be set"),
                          system_error(errno)));
        }
        // The qualifier is needed: inside the class, plain set_ip would find this one-argument
        // member and hide the namespace function.
        return tun::set_ip(name, ip, run_);
    }

private:
    std::shared_ptr<Session> session_;
    std::uint32_t index_;
    CommandRunner run_;
};

}  // namespace

std::shared_ptr<TunDevice> make_tun_device(std::shared_ptr<Session> session, std::uint32_t interface_index,
                                           CommandRunner run) {
    return std::make_shared<SessionTunDevice>(std::move(session), interface_index, std::move(run));
}

}  // namespace quorvel::tun
