#include "src/node/tun_reader.hpp"

#include "src/node/mesh_node.hpp"

namespace quorvel {
namespace {

// Fixed: receive attempts before the reader waits on the read event.
constexpr int RECEIVE_ATTEMPTS = 5;
// Our choice: packets routed before their datagrams are written, about what one batch of socket sends carries:
// the reader seals and sends them itself, and a long burst does not hold them back.
constexpr int BURST_PACKETS = 32;

class TunPacketDevice final : public PacketDevice {
public:
    explicit TunPacketDevice(std::shared_ptr<tun::TunDevice> device) : device_(std::move(device)) {}
    void write_packet(std::span<const std::uint8_t> packet) override { device_->write_packet(packet); }
    std::expected<void, Error> set_ip(const wire::Ipv4& ip) override {
        auto r = device_->set_ip(ip);
        if (!r) return std::unexpected(Error{r.error().message, r.error().causes});
        return {};
    }

private:
    std::shared_ptr<tun::TunDevice> device_;
};

void report_failure(const std::weak_ptr<MeshNode>& weak, std::string_view why) {
    if (auto node = weak.lock()) node->adapter_failed(why);
}

}  // namespace

std::shared_ptr<PacketDevice> make_packet_device(const tun::Tun& tun) {
    return std::make_shared<TunPacketDevice>(tun.make_device());
}

void start_tun_reader(tun::Tun& tun, std::weak_ptr<MeshNode> weak) {
    tun.start_reader([session = tun.session(), weak = std::move(weak)] {
        SendBurst burst;
        int in_burst = 0;
        for (;;) {
            bool got = false;
            for (int attempt = 0; attempt < RECEIVE_ATTEMPTS; ++attempt) {
                auto packet = session->receive();
                if (packet) {
                    if (auto node = weak.lock()) node->route_from_adapter(packet->bytes(), &burst);
                    got = true;
                    break;
                }
                if (packet.error() == tun::ReceiveFailure::Failed) {
                    burst.flush();
                    report_failure(weak, "receive failed");
                    return;
                }
            }
            // The burst ends when the adapter has nothing more, or at its size.
            if (got && ++in_burst < BURST_PACKETS) continue;
            burst.flush();
            in_burst = 0;
            if (got) continue;
            switch (session->wait()) {
            case tun::WaitResult::Readable:
                break;
            case tun::WaitResult::Quit:
                return;
            case tun::WaitResult::Failed:
                report_failure(weak, "wait failed");
                return;
            }
        }
    });
}

}  // namespace quorvel
